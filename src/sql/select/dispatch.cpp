// The per-SELECT dispatcher: tests, in a fixed order, which road answers the
// statement and returns that road's result or error unchanged. Roads that
// belong to later layers (joins, LATERAL lists, correlated subqueries, the
// fused scan operators) are not in this build yet and decline, so every
// statement over one stored table reaches the general pipeline.
#include <fmt/format.h>

#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/table_rows.hpp"
#include "sql/select/vector_roads.hpp"
#include "sql/system/system_table.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

namespace {

SqlError joins_not_available() { return SqlError::unsupported("joins"); }

bool any_lateral_join(const SelectStmt& s) {
  for (const JoinClause& j : s.joins) {
    if (j.subquery && (*j.subquery)->lateral) return true;
  }
  return false;
}

bool any_derived_join(const SelectStmt& s) {
  for (const JoinClause& j : s.joins) {
    if (j.subquery) return true;
  }
  return false;
}

template <class Txn>
Result<ExecutionResult, SqlError> execute_stored_table(const SelectContext<Txn>& ctx, const SelectStmt& stmt,
                                                       const TableSchema& table) {
  if (!stmt.joins.empty()) return fail(joins_not_available());
  if constexpr (std::is_same_v<Txn, txn::ReadTxn>) {
    if (auto nearest = DZ_TRY(execute_vector_topk_roads(ctx.txn, ctx.schema, stmt, table))) {
      return ExecutionResult(std::move(*nearest));
    }
  }
  TableRows source = DZ_TRY(execute_access_path_rows(ctx.txn, table, stmt, std::nullopt, ctx.cancel));
  const PipelineInput in{table.columns, stmt, table.columns.size(), ctx.cancel, nullptr, source.where_applied};
  return ExecutionResult(DZ_TRY(run_select_pipeline(std::move(source.rows), in)));
}

}  // namespace

template <class Txn>
Result<ExecutionResult, SqlError> execute_select(const SelectContext<Txn>& ctx, const SelectStmt& stmt) {
  for (const JoinClause& j : stmt.joins) {
    if (j.table.args) return fail(SqlError::unsupported(fmt::format("table function on the right side of JOIN: {}", j.table.name)));
  }
  DZ_CHECK(check_cancel(ctx.cancel));
  if (stmt.from.empty() && !stmt.from_subquery) {
    return ExecutionResult(DZ_TRY(execute_select_without_from(stmt, ctx.cancel)));
  }
  if (auto rewritten = DZ_TRY(execute_table_function_source(ctx.schema, stmt, ctx.ctes, ctx.cancel))) {
    return execute_select(ctx.with_ctes(rewritten->ctes), rewritten->stmt);
  }
  if (stmt.from_subquery && (*stmt.from_subquery)->lateral) {
    return fail(SqlError::unsupported("LATERAL is not allowed as the first FROM item"));
  }
  if (any_lateral_join(stmt)) return fail(SqlError::unsupported("LATERAL join items"));
  if (stmt.from_subquery || any_derived_join(stmt)) {
    RewrittenSelect rewritten = DZ_TRY(materialize_derived_table(ctx, stmt));
    return execute_select(ctx.with_ctes(rewritten.ctes), rewritten.stmt);
  }

  const std::string folded = fold_name(stmt.from);
  if (SharedRowsRef named = ctx.ctes.get(folded)) {
    if (!stmt.joins.empty()) return fail(joins_not_available());
    return execute_materialized_source(ctx, *named, stmt.from, stmt);
  }
  for (const JoinClause& j : stmt.joins) {
    if (ctx.ctes.get(fold_name(j.table.name))) return fail(joins_not_available());
  }
  if (auto view = ctx.schema.views.find(folded); view != ctx.schema.views.end()) {
    if (select_road_switches().inline_views.load(std::memory_order_relaxed)) {
      if (auto inlined = DZ_TRY(try_inline_view(stmt, ctx.schema, view->second, ctx.ctes))) {
        return execute_select(ctx, *inlined);
      }
    }
    CteBodyResult executed = DZ_TRY(execute_view_source(ctx.txn, ctx.schema, view->second, ctx.cancel));
    if (!stmt.joins.empty()) return fail(joins_not_available());
    const SharedRows rows{std::move(executed.result.columns), std::move(executed.result.rows),
                          std::move(executed.collations)};
    return execute_materialized_source(ctx, rows, folded, stmt);
  }
  if (const SystemTable* system = ctx.schema.system_table(folded)) {
    if (!stmt.joins.empty()) return fail(joins_not_available());
    QueryResult scanned = DZ_TRY(system->scan(ctx.schema, ctx.cancel));
    const SharedRows rows{std::move(scanned.columns), std::move(scanned.rows), {}};
    return execute_materialized_source(ctx, rows, folded, stmt);
  }
  const TableSchema* table = ctx.schema.lookup_table(folded);
  if (table == nullptr) return fail(SqlError::table_not_found(stmt.from));
  return execute_stored_table(ctx, stmt, *table);
}

template Result<ExecutionResult, SqlError> execute_select(const SelectContext<txn::ReadTxn>&, const SelectStmt&);

}  // namespace dz::sql
