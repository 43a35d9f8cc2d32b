// The per-SELECT dispatcher: tests, in a fixed order, which road answers the
// statement and returns that road's result or error unchanged. FROM lists
// with joins go to the join road; a statement over one source whose
// subqueries read that source's row goes to the correlated road (the
// walk-probe road; the keyed filter road when those are keyed EXISTS
// conjuncts alone; else the FROM list road); other subqueries are run once
// and folded into the statement before it goes on.
// Views and derived tables that only filter and narrow stored rows are
// merged into the statement first, so that its bounds reach their tables.
// A statement over one stored table takes a fused scan road when one fits,
// else the general pipeline.
#include <fmt/format.h>

#include "base/stack_room.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/constant_conjuncts.hpp"
#include "sql/select/fused_road.hpp"
#include "sql/select/keyed_filter_road.hpp"
#include "sql/select/from_list.hpp"
#include "sql/select/outer_binding.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/prepare_expr.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/table_rows.hpp"
#include "sql/select/uncorrelated_answers.hpp"
#include "sql/select/vector_roads.hpp"
#include "sql/select/walk_probe.hpp"
#include "sql/system/system_table.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

namespace {

// The stored table a statement's one FROM item names plainly, if any.
template <class Txn>
const TableSchema* stored_source(const SelectContext<Txn>& ctx, const SelectStmt& stmt) {
  if (stmt.from.empty() || !stmt.joins.empty() || stmt.from_subquery || stmt.from_args || stmt.from_json_table) {
    return nullptr;
  }
  const std::string folded = fold_name(stmt.from);
  if (ctx.ctes.get(folded) || ctx.schema.views.contains(folded)) return nullptr;
  return ctx.schema.lookup_table(folded);
}

// A statement over one source that holds subqueries: those that do not read
// the source's row run once now; otherwise the correlated road answers.
template <class Txn>
Result<ExecutionResult, SqlError> execute_with_subqueries(const SelectContext<Txn>& ctx, const SelectStmt& stmt) {
  const bool reads_outer = DZ_TRY(subqueries_read_from_items(ctx.schema, ctx.ctes, stmt, ctx.cancel));
  if (!reads_outer) {
    SelectStmt prepared = DZ_TRY(prepare_select(stmt, make_subquery_runner(ctx)));
    // Subqueries that preparation leaves in place (LIMIT, array elements)
    // are answered per row.
    if (!select_contains_subquery(prepared)) return execute_select(ctx, prepared);
  }
  // Beside those that read the stored table's row, the others run once
  // first: their answers bound the read like constants, so that no
  // condition is tested on a row such a bound excludes.
  std::optional<SelectStmt> answered;
  if (const TableSchema* table = stored_source(ctx, stmt); table != nullptr && reads_outer) {
    SourceScope scope;
    scope.add(stmt.from_alias.value_or(stmt.from), table->columns);
    answered = DZ_TRY(answer_uncorrelated(ctx.schema, ctx.ctes, stmt, scope, make_subquery_runner(ctx), ctx.cancel));
  }
  const SelectStmt& run = answered ? *answered : stmt;
  if constexpr (std::is_same_v<Txn, txn::ReadTxn>) {
    if (reads_outer) {
      if (auto probed = DZ_TRY(execute_walk_probes(ctx, run))) return ExecutionResult(std::move(*probed));
      if (auto plan = plan_keyed_filter(ctx.schema, ctx.ctes, run, ctx.cancel)) {
        if (auto filtered = DZ_TRY(run_keyed_filter(ctx, *plan))) return ExecutionResult(std::move(*filtered));
      }
    }
  }
  return execute_from_list(ctx, run);
}

// Subqueries that read no joined row run once, before the join, so that a
// `key IN (SELECT ...)` they leave as a set of values bounds the read of
// the table it names, as over one table.
template <class Txn>
Result<ExecutionResult, SqlError> execute_join_with_subqueries(const SelectContext<Txn>& ctx, const SelectStmt& stmt) {
  if (!DZ_TRY(subqueries_read_from_items(ctx.schema, ctx.ctes, stmt, ctx.cancel))) {
    SelectStmt prepared = DZ_TRY(prepare_select(stmt, make_subquery_runner(ctx)));
    if (!select_contains_subquery(prepared)) return execute_from_list(ctx, prepared);
  }
  return execute_from_list(ctx, stmt);
}

// The general road's candidate rows, through `planned` where a declined
// road planned the path.
template <class Txn>
Result<TableRows, SqlError> general_rows(const SelectContext<Txn>& ctx, const TableSchema& table,
                                         const SelectStmt& stmt, std::optional<AccessPath> planned) {
  if constexpr (std::is_same_v<Txn, txn::ReadTxn>) {
    if (planned) return read_table_rows(ctx.txn, table, stmt, ctx.cancel, std::move(*planned));
  }
  return read_table_rows(ctx.txn, table, stmt, ctx.cancel);
}

template <class Txn>
Result<ExecutionResult, SqlError> execute_stored_table(const SelectContext<Txn>& ctx, const SelectStmt& stmt,
                                                       const TableSchema& table) {
  if (std::optional<SelectStmt> settled = without_holding_constant_conjuncts(stmt)) {
    return execute_stored_table(ctx, *settled, table);
  }
  if (auto nearest = DZ_TRY(execute_vector_topk_roads(ctx.txn, ctx.schema, stmt, table))) {
    return ExecutionResult(std::move(*nearest));
  }
  // A fused road that declines may have planned the WHERE's path already
  // (as a read transaction plans it, with the inverted paths): the general
  // road reads through it rather than planning it again.
  std::optional<AccessPath> planned;
  std::optional<AccessPath>* keep_planned = nullptr;
  if constexpr (std::is_same_v<Txn, txn::ReadTxn>) keep_planned = &planned;
  if (auto fused = DZ_TRY(execute_fused_road(ctx.txn, stmt, table, ctx.cancel, keep_planned))) {
    return ExecutionResult(std::move(*fused));
  }
  TableRows source = DZ_TRY(general_rows(ctx, table, stmt, std::move(planned)));
  PipelineInput in{table.columns, stmt, table.columns.size(), ctx.cancel, nullptr, source.where_applied};
  in.ordered = source.ordered;
  in.offset_passed = source.passed_over;
  in.source_map = &table.ensure_column_map();
  return ExecutionResult(DZ_TRY(run_select_pipeline(std::move(source.rows), in)));
}

}  // namespace

template <class Txn>
Result<ExecutionResult, SqlError> execute_select(const SelectContext<Txn>& ctx, const SelectStmt& stmt) {
  // Subqueries and derived tables run here once per nesting level.
  if (!stack_has_room()) return fail(SqlError::nested_too_deeply());
  for (const JoinClause& j : stmt.joins) {
    if (j.table.args) return fail(SqlError::unsupported(fmt::format("table function on the right side of JOIN: {}", j.table.name)));
  }
  DZ_CHECK(check_cancel(ctx.cancel));
  if (limit_holds_subquery(stmt.limit, stmt.offset)) {
    SelectStmt limited = stmt;
    DZ_CHECK(prepare_limit_offset(limited.limit, limited.offset, make_subquery_runner(ctx)));
    return execute_select(ctx, limited);
  }
  if (stmt.from.empty() && !stmt.from_subquery) {
    if (select_contains_subquery(stmt)) {
      const SelectStmt prepared = DZ_TRY(prepare_select(stmt, make_subquery_runner(ctx)));
      return ExecutionResult(DZ_TRY(execute_select_without_from(prepared, ctx.cancel)));
    }
    return ExecutionResult(DZ_TRY(execute_select_without_from(stmt, ctx.cancel)));
  }
  if (auto rewritten = DZ_TRY(execute_table_function_source(ctx.schema, stmt, ctx.ctes, ctx.cancel))) {
    return execute_select(ctx.with_ctes(rewritten->ctes), rewritten->stmt);
  }
  if (stmt.from_subquery && (*stmt.from_subquery)->lateral) {
    return fail(SqlError::unsupported("LATERAL is not allowed as the first FROM item"));
  }
  if (select_road_switches().inline_views.load(std::memory_order_relaxed)) {
    if (std::optional<SelectStmt> merged = merge_from_sources(ctx.schema, named_results_of(ctx.ctes), stmt)) {
      return execute_select(ctx, *merged);
    }
  }
  if (!stmt.joins.empty()) {
    if (select_contains_subquery(stmt)) return execute_join_with_subqueries(ctx, stmt);
    return execute_from_list(ctx, stmt);
  }
  if (stmt.from_subquery) {
    RewrittenSelect rewritten = DZ_TRY(materialize_derived_table(ctx, stmt));
    return execute_select(ctx.with_ctes(rewritten.ctes), rewritten.stmt);
  }

  if (select_contains_subquery(stmt)) return execute_with_subqueries(ctx, stmt);
  const std::string folded = fold_name(stmt.from);
  if (SharedRowsRef named = ctx.ctes.get(folded)) {
    return execute_materialized_source(ctx, *named, stmt.from, stmt);
  }
  if (auto view = ctx.schema.views.find(folded); view != ctx.schema.views.end()) {
    CteBodyResult executed = DZ_TRY(execute_view_source(ctx.txn, ctx.schema, view->second, ctx.cancel, &stmt));
    const SharedRows rows{std::move(executed.result.columns), std::move(executed.result.rows),
                          std::move(executed.collations)};
    return execute_materialized_source(ctx, rows, folded, stmt);
  }
  if (const SystemTable* system = ctx.schema.system_table(folded)) {
    QueryResult scanned = DZ_TRY(system->scan(ctx.schema, ctx.cancel));
    const SharedRows rows{std::move(scanned.columns), std::move(scanned.rows), {}};
    return execute_materialized_source(ctx, rows, folded, stmt);
  }
  const TableSchema* table = ctx.schema.lookup_table(folded);
  if (table == nullptr) return fail(SqlError::table_not_found(stmt.from));
  return execute_stored_table(ctx, stmt, *table);
}

template Result<ExecutionResult, SqlError> execute_select(const SelectContext<txn::ReadTxn>&, const SelectStmt&);
template Result<ExecutionResult, SqlError> execute_select(const SelectContext<txn::WriteTxn>&, const SelectStmt&);

}  // namespace dz::sql
