#include "sql/select/aggregate_shards.hpp"

#include "base/le.hpp"
#include "sql/access/fused_drivers.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/page.hpp"
#include "txn/manager.hpp"
#include "txn/page_reader.hpp"

namespace dz::sql {

namespace {

using storage::PageId;

txn::ReaderBounds bounds_of(const txn::ReadTxn& txn) {
  return txn::ReaderBounds{txn.txn_id(), txn.record().high_water_mark};
}

SqlError corrupted() { return SqlError(storage::StorageError(storage::StorageErrorKind::DatabaseCorrupted)); }

// Adds a chunk's visited cells to the read counters once, however the
// chunk ends.
class ChunkCells {
 public:
  ChunkCells(txn::TxnManager& manager, const std::vector<std::shared_ptr<txn::ScopeCell>>& scopes)
      : manager_(manager), scopes_(scopes) {}
  ~ChunkCells() {
    manager_.add_scanned_entries(count);
    for (const auto& cell : scopes_) cell->count.fetch_add(count);
  }
  uint64_t count = 0;

 private:
  txn::TxnManager& manager_;
  const std::vector<std::shared_ptr<txn::ScopeCell>>& scopes_;
};

Result<std::vector<AggregateState>, SqlError> fold_chunk(txn::ReadTxn& txn, const FusedAggregate& plan,
                                                         std::span<const PageId> leaves,
                                                         const std::vector<std::shared_ptr<txn::ScopeCell>>& scopes) {
  std::vector<AggregateState> states = init_aggregate_states(plan.calls);
  txn::PageCursorPath pages(txn.manager(), txn.page_cache(), bounds_of(txn));
  ChunkCells cells(txn.manager(), scopes);
  const CancelFlag* cancel = &txn.cancel_token();
  for (PageId id : leaves) {
    if (cancel->is_cancelled()) return fail(SqlError::interrupted());
    const storage::PageRef leaf = DZ_TRY(pages.fetch_page(id, {}));
    const storage::BodyView b = leaf->bytes();
    if (storage::page::page_type(b) != static_cast<uint16_t>(storage::PageType::Leaf)) return fail(corrupted());
    const size_t n = storage::page::cell_count(b);
    txn::Bytes held;
    for (size_t i = 0; i < n; ++i) {
      const storage::LeafCell cell = storage::leaf_node::read_cell(b, static_cast<uint16_t>(i));
      ++cells.count;
      if (cell.kind == storage::ValueKind::Tombstone) continue;
      std::span<const uint8_t> value = cell.value;
      if (cell.kind == storage::ValueKind::Overflow) {
        if (cell.value.size() < storage::kOverflowRefSize) return fail(corrupted());
        held = DZ_TRY(txn::read_overflow_value(
            [&](PageId p) { return pages.overflow_source(p); }, [&](PageId p) { return pages.overflow_load(p); },
            load_u32(cell.value.data()), load_u32(cell.value.data() + 4), cancel, txn.budget(),
            txn.record().merkle_scheme));
        value = held;
      } else {
        DZ_CHECK(txn::charge_budget(txn.budget(), cell.value.size()));
      }
      DZ_CHECK(accumulate_encoded_row(plan, cell.key, value, states));
    }
  }
  return states;
}

}  // namespace

Result<std::vector<PageId>, SqlError> collect_leaf_page_ids(txn::ReadTxn& txn, std::string_view tree) {
  const txn::TableDescriptor d = DZ_TRY(txn.resolve_table(tree));
  txn::PageCursorPath pages(txn.manager(), txn.page_cache(), bounds_of(txn));
  std::vector<PageId> level{d.root_page};
  // A B+tree of 4 KiB-sized fan-out never nears this depth; deeper means a
  // cycle among branch pages.
  for (int depth = 0; depth < 64; ++depth) {
    if (txn.cancel_token().is_cancelled()) return fail(SqlError::interrupted());
    const storage::PageRef first = DZ_TRY(pages.fetch_page(level.front(), {}));
    if (storage::page::page_type(first->bytes()) == static_cast<uint16_t>(storage::PageType::Leaf)) return level;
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

Result<std::optional<QueryResult>, SqlError> execute_sharded_aggregate(txn::ReadTxn& txn, const FusedAggregate& plan,
                                                                       const SelectStmt& stmt,
                                                                       const TableSchema& table, ThreadPool& pool) {
  // A WHERE would have to be tested per entry, and chunks fold every live
  // entry: such a plan stays on the calling thread.
  if (!plan.mergeable || stmt.where_clause || plan.filter || pool.thread_count() < 2) return std::optional<QueryResult>();
  const std::vector<PageId> leaves = DZ_TRY(collect_leaf_page_ids(txn, table.name));
  if (leaves.size() < kShardMinLeafPages) return std::optional<QueryResult>();
  const size_t chunks = (leaves.size() + kShardChunkPages - 1) / kShardChunkPages;
  const std::vector<std::shared_ptr<txn::ScopeCell>> scopes = txn.live_scope_cells();
  const std::span<const PageId> all(leaves);
  std::vector<std::vector<AggregateState>> parts = DZ_TRY((parallel_map<std::vector<AggregateState>, SqlError>(
      chunks,
      [&](size_t c) {
        const size_t begin = c * kShardChunkPages;
        return fold_chunk(txn, plan, all.subspan(begin, std::min(kShardChunkPages, leaves.size() - begin)), scopes);
      },
      &txn.cancel_token(), SqlError::interrupted(), pool)));
  std::vector<AggregateState> states = std::move(parts.front());
  for (size_t c = 1; c < parts.size(); ++c) {
    for (size_t i = 0; i < states.size(); ++i) DZ_CHECK(states[i].merge(parts[c][i]));
  }
  return std::optional<QueryResult>(DZ_TRY(finish_aggregate_row(plan, states, stmt)));
}

}  // namespace dz::sql
