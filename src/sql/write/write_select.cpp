#include "sql/write/write_select.hpp"

#include <algorithm>
#include <mutex>

#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/select/from_list.hpp"
#include "sql/select/keyed_exists.hpp"
#include "sql/select/tree_prefix_counts.hpp"
#include "sql/select/outer_binding.hpp"
#include "sql/select/prepare_expr.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/write/correlated_filter.hpp"
#include "sql/write/target_rows.hpp"

namespace dz::sql {

SelectContext<txn::WriteTxn> write_select_context(const WriteContext& ctx, const CteMap& ctes) {
  return SelectContext<txn::WriteTxn>{ctx.txn, ctx.schema, ctes, ctx.cancel};
}

const CteMap& statement_ctes(const WriteContext& ctx) {
  static const CteMap none;
  return ctx.ctes != nullptr ? *ctx.ctes : none;
}

Result<QueryResult, SqlError> select_in_write_txn(const WriteContext& ctx, const SelectBody& body,
                                                  const CteMap* ctes) {
  const CteMap none;
  ExecutionResult executed = DZ_TRY(execute_select_body(write_select_context(ctx, ctes != nullptr ? *ctes : none), body));
  if (!executed.is_query()) return fail(SqlError::plan("expected Query result"));
  return std::move(executed).take_query();
}

Result<Expr, SqlError> prepare_expr_in_write_txn(const WriteContext& ctx, const Expr& e) {
  return prepare_expr(e, always_run(make_subquery_runner(write_select_context(ctx, statement_ctes(ctx)))));
}

Result<void, SqlError> expect_target_rows(const WriteContext& ctx, std::span<SubqueryPlan> plans,
                                          std::vector<TargetRow>& rows) {
  const bool keyed = std::ranges::any_of(plans, [](const SubqueryPlan& p) { return p.keyed || p.keyed_exists; });
  if (!keyed) return {};
  const TreeEntryCount entries = tree_entry_count_of(ctx.txn);
  const TreePrefixCounts prefix_counts = tree_prefix_counts_of(ctx.txn);
  return lend_target_values(rows, [&](std::span<const Row> values) -> Result<void, SqlError> {
    for (SubqueryPlan& plan : plans) {
      if (plan.keyed) DZ_CHECK(plan.keyed->expect_outer_rows(ctx.schema, values, entries, prefix_counts));
      if (plan.keyed_exists) DZ_CHECK(plan.keyed_exists->expect_outer_rows(ctx.schema, values, entries, prefix_counts));
    }
    return {};
  });
}

bool has_conditional_subquery(const Expr& e) {
  bool found = false;
  walk_operands(e, [&](const Expr& node) {
    if ((node.as<expr::Case>() != nullptr || node.as<expr::Coalesce>() != nullptr) && expr_contains_subquery(node)) {
      found = true;
      return WalkStep::Stop;
    }
    return WalkStep::Descend;
  });
  return found;
}

SourceScope target_scope(const TableSchema& table, std::string_view written) {
  SourceScope scope;
  scope.add(written, table.columns);
  return scope;
}

Result<bool, SqlError> where_reads_target(const WriteContext& ctx, const Expr& where, const TableSchema& table,
                                          std::string_view written) {
  if (!expr_contains_subquery(where)) return false;
  if (has_conditional_subquery(where)) return true;
  Expr probe = where;
  const CapturedColumns captured =
      DZ_TRY(bind_outer_row(ctx.schema, &statement_ctes(ctx), probe, target_scope(table, written), std::nullopt, ctx.cancel));
  return captured.has_value();
}

void install_write_select_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    WriteServices s;
    s.select_in_write_txn = &select_in_write_txn;
    s.prepare_expr = &prepare_expr_in_write_txn;
    s.where_reads_target = &where_reads_target;
    s.filter_rows_by_subqueries = &filter_rows_by_subqueries;
    install_write_services(s);
  });
}

}  // namespace dz::sql
