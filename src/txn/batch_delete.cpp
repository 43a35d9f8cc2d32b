// Batch delete: the keys of a batch removed from one table in ascending key
// order. Each key goes exactly as `table_delete` would take it, so the pages
// and bytes come out the same as deleting the keys one by one in that order;
// the table is opened once, and a key in the leaf of the key before it skips
// the descent. Where a batch is dense enough to reach about every leaf, the
// tree is loaded first, its missing pages read a level at a time on the
// pool, rather than one page per leaf as each descent reaches it: the whole
// tree when its root's children are leaves, else each child of the root
// whose share of the keys is dense, so a batch bunched in one part of a
// large tree reads no more of it than before.
#include <algorithm>

#include "storage/page/branch_node.hpp"
#include "storage/page/page.hpp"
#include "txn/batch_delete_probe.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

namespace page = storage::page;
namespace branch_node = storage::branch_node;

namespace {

thread_local uint64_t descents = 0;
thread_local uint64_t preloads = 0;

// A batch removing at least one entry in this many reaches nearly every
// leaf: even small leaves hold more entries than that.
constexpr uint64_t kDenseShare = 16;

}  // namespace

uint64_t batch_delete_descents_for_testing() { return descents; }
uint64_t batch_delete_preloads_for_testing() { return preloads; }

Result<uint64_t, StorageError> WriteTxn::table_delete_batch(std::string_view table,
                                                            std::span<const ByteView> keys) {
  if (keys.empty()) return uint64_t{0};
  DZ_CHECK(gate());
  const std::string name(table);
  if (!side_map_.empty()) side_map_.erase(name);
  DZ_CHECK(open_table(table));
  std::vector<ByteView> ordered;
  auto less = [](ByteView a, ByteView b) { return page::compare_keys(a, b) < 0; };
  if (!std::is_sorted(keys.begin(), keys.end(), less)) {
    ordered.assign(keys.begin(), keys.end());
    std::sort(ordered.begin(), ordered.end(), less);
    keys = ordered;
  }
  auto interrupted = [&]() -> Result<uint64_t, StorageError> {
    if (state_ == State::Healthy) state_ = State::Interrupted;
    return fail(StorageError(StorageErrorKind::Interrupted));
  };
  TreeMeta& meta = tables_.at(name);
  // The loads only read pages ahead: they change no page and no count.
  // Their failure is not the batch's, since they read pages the keys may not
  // reach; the descents then read what they reach themselves and meet any
  // error a page on their way holds, as they would have without them.
  if (meta.depth == 2 && keys.size() * kDenseShare >= meta.entry_count) {
    ++preloads;
    (void)load_subtree(meta.root);
  } else if (meta.depth > 2 && keys.size() * kDenseShare >= meta.entry_count && ensure_page_loaded(meta.root) &&
             page::page_type(page(meta.root).bytes()) == static_cast<uint16_t>(storage::PageType::Branch)) {
    // The root's page stays where it is while the loads add pages to the map.
    const storage::BodyView root = page(meta.root).bytes();
    const uint64_t per_child = meta.entry_count / (page::cell_count(root) + 1);
    for (size_t from = 0; from < keys.size();) {
      const size_t slot = branch_node::search(root, keys[from]);
      size_t to = from + 1;
      while (to < keys.size() && branch_node::search(root, keys[to]) == slot) ++to;
      if ((to - from) * kDenseShare >= per_child) {
        ++preloads;
        (void)load_subtree(branch_node::child_at(root, slot));
      }
      from = to;
    }
  }
  TreePath path;
  path.reserve(8);
  uint64_t removed = 0;
  for (const ByteView key : keys) {
    if (token_.is_cancelled()) return interrupted();
    bool descended = false;
    const std::optional<bool> found = DZ_TRY(delete_one(meta, key, path, descended));
    if (descended) ++descents;
    if (found && *found) ++removed;
  }
  op_counter_ += removed;
  if (token_.is_cancelled()) return interrupted();
  return removed;
}

}  // namespace dz::txn
