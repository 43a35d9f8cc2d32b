#include "sql/select/aggregate_shards.hpp"

#include <limits>

#include "base/le.hpp"
#include "sql/access/access_path.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/access/key_stretch.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/access/scan_predicate.hpp"
#include "sql/select/fused_plan_support.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/page.hpp"
#include "txn/manager.hpp"
#include "txn/page_reader.hpp"
#include "txn/ranged_read_ahead.hpp"

namespace dz::sql {

namespace {

using storage::PageId;

txn::ReaderBounds bounds_of(const txn::ReadTxn& txn) {
  return txn::ReaderBounds{txn.txn_id(), txn.record().high_water_mark};
}

SqlError corrupted() { return SqlError(storage::StorageError(storage::StorageErrorKind::DatabaseCorrupted)); }

// What a run leaves besides its states: handed on only when every run
// succeeded, as the sequential walk would have left it.
struct RunTally {
  uint64_t cells = 0;     // visited, tombstones included
  uint64_t charged = 0;   // bytes charged to the read budget
  uint64_t rejected = 0;  // entries the byte filter rejected
};

// The leaves of a tree in key order and the first of them, which finding
// them read: the first run takes it from here, since by the time it asks,
// the other runs may have pushed it out of the buffer pool.
struct TreeLeaves {
  std::vector<PageId> ids;
  storage::PageRef first;
};

Result<TreeLeaves, SqlError> collect_leaves(txn::ReadTxn& txn, std::string_view tree) {
  const txn::TableDescriptor d = DZ_TRY(txn.resolve_table(tree));
  txn::PageCursorPath pages(txn.manager(), txn.page_cache(), bounds_of(txn));
  std::vector<PageId> level{d.root_page};
  // A B+tree of 4 KiB-sized fan-out never nears this depth; deeper means a
  // cycle among branch pages.
  for (int depth = 0; depth < 64; ++depth) {
    if (txn.cancel_token().is_cancelled()) return fail(SqlError::interrupted());
    storage::PageRef first = DZ_TRY(pages.fetch_page(level.front(), {}));
    if (storage::page::page_type(first->bytes()) == static_cast<uint16_t>(storage::PageType::Leaf)) {
      return TreeLeaves{std::move(level), std::move(first)};
    }
    std::vector<PageId> next;
    for (PageId id : level) {
      if (txn.cancel_token().is_cancelled()) return fail(SqlError::interrupted());
      const storage::PageRef branch = DZ_TRY(pages.fetch_page(id, {}));
      const storage::BodyView b = branch->bytes();
      if (storage::page::page_type(b) != static_cast<uint16_t>(storage::PageType::Branch)) return fail(corrupted());
      const size_t n = storage::page::cell_count(b);
      for (size_t i = 0; i < n; ++i) next.push_back(storage::branch_node::read_cell(b, static_cast<uint16_t>(i)).child);
      next.push_back(storage::page::link(b));
    }
    level = std::move(next);
  }
  return fail(corrupted());
}

// Walks a run of leaves in key order: every cell counted, tombstones
// skipped, each value charged (inline) or read whole (overflow) as the
// sequential walk does, then `step(key, value)`. Charges go to a budget of
// the run's own with the statement's per-value limit and no total limit
// (inline values summed, overflow chains through its counter). `first`: the
// run's first leaf when it is held already, else null.
template <class Step>
Result<void, SqlError> walk_run(txn::ReadTxn& txn, std::span<const PageId> leaves, const storage::PageRef& first,
                                RunTally& tally, Step&& step) {
  txn::PageCursorPath pages(txn.manager(), txn.page_cache(), bounds_of(txn));
  txn::RangedReadAhead ahead(txn.manager(), leaves);
  const txn::ReadBudget* statement = txn.budget();
  constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
  txn::ReadBudget own;
  own.remaining.store(kUnlimited);
  own.per_value_limit = statement != nullptr ? statement->per_value_limit : 0;
  txn::ReadBudget* budget = statement != nullptr ? &own : nullptr;
  uint64_t inline_charged = 0;
  const CancelFlag* cancel = &txn.cancel_token();
  txn::Bytes held;
  for (PageId id : leaves) {
    if (cancel->is_cancelled()) return fail(SqlError::interrupted());
    const storage::PageRef leaf = first && id == leaves.front() ? first : DZ_TRY(pages.fetch_page(id, {}));
    const storage::BodyView b = leaf->bytes();
    if (storage::page::page_type(b) != static_cast<uint16_t>(storage::PageType::Leaf)) return fail(corrupted());
    const size_t n = storage::page::cell_count(b);
    for (size_t i = 0; i < n; ++i) {
      const storage::LeafCell cell = storage::leaf_node::read_cell(b, static_cast<uint16_t>(i));
      ++tally.cells;
      if (cell.kind == storage::ValueKind::Tombstone) continue;
      std::span<const uint8_t> value = cell.value;
      if (cell.kind == storage::ValueKind::Overflow) {
        if (cell.value.size() < storage::kOverflowRefSize) return fail(corrupted());
        held = DZ_TRY(txn::read_overflow_value(
            [&](PageId p) { return pages.overflow_source(p); }, [&](PageId p) { return pages.overflow_load(p); },
            load_u32(cell.value.data()), load_u32(cell.value.data() + 4), cancel, budget,
            txn.record().merkle_scheme));
        value = held;
      } else if (budget != nullptr) {
        if (own.per_value_limit < cell.value.size()) {
          return fail(SqlError(storage::StorageError::read_budget_exceeded(cell.value.size(), own.per_value_limit,
                                                                            kUnlimited - inline_charged)));
        }
        inline_charged += cell.value.size();
      }
      DZ_CHECK(step(cell.key, value));
    }
  }
  tally.charged = inline_charged + (kUnlimited - own.remaining.load());
  return {};
}

// The states of every run, in key order, or none when the table is too
// small to pay, a run failed or the budget left does not cover the runs'
// charges (the sequential walk answers then). `fold(leaves, first, tally)`
// folds one run.
template <class State, class Fold>
Result<std::optional<std::vector<State>>, SqlError> fold_runs(txn::ReadTxn& txn, const TableSchema& table,
                                                              ThreadPool& pool, Fold&& fold) {
  using Out = std::optional<std::vector<State>>;
  if (pool.thread_count() < 2) return Out();
  // Fewer entries than the threshold cannot fill its leaves: no branch read.
  auto d = txn.resolve_table(table.name);
  if (!d || d->entry_count < kShardMinLeafPages) return Out();
  auto leaves = collect_leaves(txn, table.name);
  if (!leaves || leaves->ids.size() < kShardMinLeafPages) return Out();
  const std::span<const PageId> all(leaves->ids);
  const storage::PageRef none;
  const size_t runs = (all.size() + kShardChunkPages - 1) / kShardChunkPages;
  std::vector<RunTally> tallies(runs);
  auto parts = parallel_map<State, SqlError>(
      runs,
      [&](size_t r) {
        const size_t begin = r * kShardChunkPages;
        return fold(all.subspan(begin, std::min(kShardChunkPages, all.size() - begin)), r == 0 ? leaves->first : none,
                    tallies[r]);
      },
      &txn.cancel_token(), SqlError::interrupted(), pool);
  if (!parts) return Out();
  RunTally total;
  for (const RunTally& t : tallies) {
    total.cells += t.cells;
    total.charged += t.charged;
    total.rejected += t.rejected;
  }
  if (txn::ReadBudget* budget = txn.budget()) {
    uint64_t remaining = budget->remaining.load(std::memory_order_relaxed);
    do {
      if (remaining < total.charged) return Out();
    } while (!budget->remaining.compare_exchange_weak(remaining, remaining - total.charged,
                                                      std::memory_order_relaxed));
  }
  txn.manager().add_scanned_entries(total.cells);
  for (const auto& cell : txn.live_scope_cells()) cell->count.fetch_add(total.cells);
  if (total.rejected != 0) scan_filter_rejected_entries().fetch_add(total.rejected, std::memory_order_relaxed);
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

Result<std::vector<PageId>, SqlError> collect_leaf_page_ids(txn::ReadTxn& txn, std::string_view tree) {
  return DZ_TRY(collect_leaves(txn, tree)).ids;
}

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
