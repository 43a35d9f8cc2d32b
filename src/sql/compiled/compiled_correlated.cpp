#include "sql/compiled/compiled_correlated.hpp"

#include "sql/compiled/counters.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/select/outer_binding.hpp"
#include "sql/select/prepare_expr.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/source_merge.hpp"
#include "sql/select/uncorrelated_answers.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql {

namespace {

// The dispatcher's steps before the subquery step leave the statement as
// it is: a FROM name that is no table function, no derived table or join,
// no subquery in LIMIT or OFFSET, no view or derived table merged in.
bool reaches_subquery_step(const Schema& schema, const SelectStmt& s) {
  if (s.from.empty() || s.from_args || s.from_json_table || s.from_subquery || !s.joins.empty() ||
      limit_holds_subquery(s.limit, s.offset)) {
    return false;
  }
  const NamedResultTest none = [](std::string_view) { return false; };
  return !select_road_switches().inline_views.load(std::memory_order_relaxed) ||
         !merge_from_sources(schema, none, s).has_value();
}

bool same_switches(const CorrelatedSubqueries& plan) {
  const SelectRoadSwitches& s = select_road_switches();
  return plan.walk_probes == s.walk_probes.load(std::memory_order_relaxed) &&
         plan.scalar_lookups == s.scalar_lookups.load(std::memory_order_relaxed) &&
         plan.keyed_subqueries == s.keyed_subqueries.load(std::memory_order_relaxed) &&
         plan.inline_views == s.inline_views.load(std::memory_order_relaxed);
}

}  // namespace

std::optional<CorrelatedSubqueries> build_correlated_subqueries(const Schema& schema, const SelectStmt& select) {
  if (!select_contains_subquery(select) || !reaches_subquery_step(schema, select)) return std::nullopt;
  const CteMap no_ctes;
  Result<bool, SqlError> reads_outer = subqueries_read_from_items(schema, no_ctes, select, nullptr);
  if (!reads_outer || !*reads_outer) return std::nullopt;
  // Subqueries that read no outer row are answered first on each call,
  // which the general road does.
  const TableSchema* table = schema.lookup_table(fold_name(select.from));
  if (table == nullptr) return std::nullopt;
  SourceScope scope;
  scope.add(select.from_alias.value_or(select.from), table->columns);
  Result<bool, SqlError> uncorrelated = holds_uncorrelated(schema, no_ctes, select, scope, nullptr);
  if (!uncorrelated || *uncorrelated) return std::nullopt;
  CorrelatedSubqueries out;
  const SelectRoadSwitches& s = select_road_switches();
  out.walk_probes = s.walk_probes.load(std::memory_order_relaxed);
  out.scalar_lookups = s.scalar_lookups.load(std::memory_order_relaxed);
  out.keyed_subqueries = s.keyed_subqueries.load(std::memory_order_relaxed);
  out.inline_views = s.inline_views.load(std::memory_order_relaxed);
  out.walk = plan_walk_probes(schema, no_ctes, select, nullptr);
  if (out.walk == nullptr) out.keyed_filter = plan_keyed_filter(schema, no_ctes, select, nullptr);
  if (out.walk == nullptr && out.keyed_filter == nullptr) return std::nullopt;
  return out;
}

Result<std::optional<ExecutionResult>, SqlError> execute_correlated_subqueries(const CorrelatedSubqueries& plan,
                                                                               GeneralExecutor& conn,
                                                                               txn::ReadTxn& snapshot) {
  using Out = std::optional<ExecutionResult>;
  if (!same_switches(plan)) return Out();
  const CancelFlag* cancel = snapshot.cancel_token().empty() ? nullptr : &snapshot.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const CteMap no_ctes;
  const SelectContext<txn::ReadTxn> ctx{snapshot, conn.schema(), no_ctes, cancel};
  std::optional<QueryResult> answered = plan.walk ? DZ_TRY(run_walk_probes(ctx, *plan.walk))
                                                  : DZ_TRY(run_keyed_filter(ctx, *plan.keyed_filter));
  if (!answered) return Out();
  count(compiled_counters().correlated_runs);
  return Out(ExecutionResult(std::move(*answered)));
}

}  // namespace dz::sql
