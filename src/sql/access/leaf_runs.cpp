#include "sql/access/leaf_runs.hpp"

#include "sql/access/leaf_run_walk.hpp"
#include "sql/access/scan_filter.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/page.hpp"
#include "txn/manager.hpp"

namespace dz::sql {

using storage::PageId;

Result<TreeLeaves, SqlError> collect_leaves(txn::ReadTxn& txn, std::string_view tree) {
  const txn::TableDescriptor d = DZ_TRY(txn.resolve_table(tree));
  txn::PageCursorPath pages(txn.manager(), txn.page_cache(), run_reader_bounds(txn));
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
      if (storage::page::page_type(b) != static_cast<uint16_t>(storage::PageType::Branch)) return fail(run_corrupted());
      const size_t n = storage::page::cell_count(b);
      for (size_t i = 0; i < n; ++i) next.push_back(storage::branch_node::read_cell(b, static_cast<uint16_t>(i)).child);
      next.push_back(storage::page::link(b));
    }
    level = std::move(next);
  }
  return fail(run_corrupted());
}

Result<std::vector<PageId>, SqlError> collect_leaf_page_ids(txn::ReadTxn& txn, std::string_view tree) {
  return DZ_TRY(collect_leaves(txn, tree)).ids;
}

std::optional<TreeLeaves> shardable_leaves(txn::ReadTxn& txn, std::string_view tree, const ThreadPool& pool) {
  if (pool.thread_count() < 2) return std::nullopt;
  // Fewer entries than the threshold cannot fill its leaves: no branch read.
  auto d = txn.resolve_table(tree);
  if (!d || d->entry_count < kShardMinLeafPages) return std::nullopt;
  auto leaves = collect_leaves(txn, tree);
  if (!leaves || leaves->ids.size() < kShardMinLeafPages) return std::nullopt;
  return std::move(*leaves);
}

std::span<const PageId> leaf_run(const TreeLeaves& leaves, size_t r) {
  const size_t begin = r * kShardChunkPages;
  return std::span<const PageId>(leaves.ids).subspan(begin, std::min(kShardChunkPages, leaves.ids.size() - begin));
}

size_t leaf_run_count(const TreeLeaves& leaves) {
  return (leaves.ids.size() + kShardChunkPages - 1) / kShardChunkPages;
}

bool settle_runs(txn::ReadTxn& txn, std::span<const RunTally> tallies) {
  RunTally total;
  for (const RunTally& t : tallies) {
    total.cells += t.cells;
    total.charged += t.charged;
    total.rejected += t.rejected;
  }
  if (txn::ReadBudget* budget = txn.budget()) {
    uint64_t remaining = budget->remaining.load(std::memory_order_relaxed);
    do {
      if (remaining < total.charged) return false;
    } while (!budget->remaining.compare_exchange_weak(remaining, remaining - total.charged,
                                                      std::memory_order_relaxed));
  }
  txn.manager().add_scanned_entries(total.cells);
  for (const auto& cell : txn.live_scope_cells()) cell->count.fetch_add(total.cells);
  if (total.rejected != 0) scan_filter_rejected_entries().fetch_add(total.rejected, std::memory_order_relaxed);
  return true;
}

}  // namespace dz::sql
