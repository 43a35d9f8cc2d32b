#include "sql/select/aggregate_shards.hpp"

#include <limits>

#include "sql/access/access_path.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/access/key_stretch.hpp"
#include "sql/access/leaf_run_walk.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/access/scan_predicate.hpp"
#include "sql/select/fused_plan_support.hpp"

namespace dz::sql {

namespace {

using storage::PageId;

// The states of every run, in key order, or none when the table is too
// small to pay, a run failed or the budget left does not cover the runs'
// charges (the sequential walk answers then). `fold(leaves, first, tally)`
// folds one run.
template <class State, class Fold>
Result<std::optional<std::vector<State>>, SqlError> fold_runs(txn::ReadTxn& txn, const TableSchema& table,
                                                              ThreadPool& pool, Fold&& fold) {
  using Out = std::optional<std::vector<State>>;
  std::optional<TreeLeaves> leaves = shardable_leaves(txn, table.name, pool);
  if (!leaves) return Out();
  const storage::PageRef none;
  const size_t runs = leaf_run_count(*leaves);
  std::vector<RunTally> tallies(runs);
  auto parts = parallel_map<State, SqlError>(
      runs, [&](size_t r) { return fold(leaf_run(*leaves, r), r == 0 ? leaves->first : none, tallies[r]); },
      &txn.cancel_token(), SqlError::interrupted(), pool);
  if (!parts || !settle_runs(txn, tallies)) return Out();
  return Out(std::move(*parts));
}

// A WHERE the runs can answer: absent, or answered whole by a byte filter
// over the whole tree (a WHERE that bounds the primary key walks a stretch).
bool where_covers_whole_tree(const SelectStmt& stmt, const TableSchema& table) {
  if (!stmt.where_clause) return true;
  const Expr* where = &**stmt.where_clause;
  if (!check_where_columns(*where, table.ensure_column_map())) return false;
  return KeyStretch(table, plan_access_path(table, where, false)).whole_tree();
}

bool group_calls_merge(const FusedGroupBy& plan, const TableSchema& table) {
  std::vector<FusedAggregateKind> kinds;
  std::vector<size_t> columns;
  for (const FusedAggregateCall& c : plan.calls) {
    kinds.push_back(static_cast<FusedAggregateKind>(c.kind));
    columns.push_back(c.column);
  }
  return !has_unmergeable_aggregate(kinds, columns, plan.call_defaults, table);
}

}  // namespace

Result<std::optional<QueryResult>, SqlError> execute_sharded_aggregate(txn::ReadTxn& txn, const FusedAggregate& plan,
                                                                       const SelectStmt& stmt,
                                                                       const TableSchema& table, ThreadPool& pool) {
  using Out = std::optional<QueryResult>;
  if (!plan.mergeable || !where_covers_whole_tree(stmt, table)) return Out();
  std::optional<ScanFilter> filter;
  if (stmt.where_clause) {
    filter = plan.filter ? plan.filter : build_scan_filter(**stmt.where_clause, table);
    if (!filter) return Out();
  }
  // The one walk counts the entries its byte filter rejects; a WHERE it
  // tests on decoded columns instead rejects none that way.
  const bool counts_rejected = plan.filter.has_value();
  bool count_only = true;
  for (const ValueSource& v : plan.sources) count_only = count_only && v.kind == ValueSource::Kind::Nothing;
  auto parts = DZ_TRY((fold_runs<std::vector<AggregateState>>(
      txn, table, pool,
      [&](std::span<const PageId> leaves, const storage::PageRef& first,
          RunTally& tally) -> Result<std::vector<AggregateState>, SqlError> {
        std::vector<AggregateState> states = init_aggregate_states(plan.calls);
        DZ_CHECK(walk_run(txn, leaves, first, tally,
                          [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<void, SqlError> {
                            if (filter && !DZ_TRY(scan_filter_passes(*filter, key, value))) {
                              if (counts_rejected) ++tally.rejected;
                              return {};
                            }
                            if (count_only) {
                              for (AggregateState& state : states) state.add_null();
                              return {};
                            }
                            return accumulate_encoded_row(plan, key, value, states);
                          }));
        return states;
      })));
  if (!parts) return Out();
  std::vector<AggregateState> states = std::move(parts->front());
  for (size_t r = 1; r < parts->size(); ++r) {
    for (size_t i = 0; i < states.size(); ++i) DZ_CHECK(states[i].merge((*parts)[r][i]));
  }
  return Out(DZ_TRY(finish_aggregate_row(plan, states, stmt)));
}

Result<std::optional<QueryResult>, SqlError> execute_sharded_group_by(txn::ReadTxn& txn, const FusedGroupBy& plan,
                                                                      const SelectStmt& stmt,
                                                                      const TableSchema& table, ThreadPool& pool) {
  using Out = std::optional<QueryResult>;
  if (!group_calls_merge(plan, table) || !where_covers_whole_tree(stmt, table)) return Out();
  if (stmt.where_clause && !plan.filter) return Out();
  auto parts = DZ_TRY((fold_runs<GroupStates>(
      txn, table, pool,
      [&](std::span<const PageId> leaves, const storage::PageRef& first,
          RunTally& tally) -> Result<GroupStates, SqlError> {
        GroupStates states;
        DZ_CHECK(walk_run(txn, leaves, first, tally,
                          [&](std::span<const uint8_t> key, std::span<const uint8_t> value) {
                            return fold_group_entry(plan, key, value, states);
                          }));
        return states;
      })));
  if (!parts) return Out();
  GroupStates states = std::move(parts->front());
  for (size_t r = 1; r < parts->size(); ++r) DZ_CHECK(merge_group_states(states, std::move((*parts)[r])));
  return Out(DZ_TRY(finish_group_rows(plan, states, &txn.cancel_token())));
}

}  // namespace dz::sql
