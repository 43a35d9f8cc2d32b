// Copy-on-write: a page not stamped by the current stamp is copied to a
// fresh id before its first change, and parents are pointed at the copy.
#include <atomic>

#include "storage/page/branch_node.hpp"
#include "txn/cow_counts.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

namespace page = storage::page;

namespace {
std::atomic<uint64_t> g_cow_copies{0};
}  // namespace

uint64_t cow_page_copies() { return g_cow_copies.load(std::memory_order_relaxed); }

Result<PageId, StorageError> WriteTxn::make_page_writable(PageId id) {
  const Page& old = page(id);
  if (page::owner_stamp(old.bytes()) == stamp_) return id;
  PageId fresh = DZ_TRY(alloc_.allocate());
  // One copy, straight into the new handle; made before inserting, since
  // the insert may rehash the map (the handles move, not the pages).
  auto copy = std::make_shared<Page>(old);
  g_cow_copies.fetch_add(1, std::memory_order_relaxed);
  page::set_page_id(copy->bytes(), fresh);
  page::set_owner_stamp(copy->bytes(), stamp_);
  dirty_[fresh] = std::move(copy);
  if (page::owner_stamp(old.bytes()) < txn_id_ &&
      page::page_type(old.bytes()) == static_cast<uint16_t>(storage::PageType::Branch)) {
    branch_origins_[fresh] = id;
  }
  alloc_.freed().push_back(id);
  return fresh;
}

Result<std::pair<PageId, bool>, StorageError> WriteTxn::set_child_cow(PageId branch, uint64_t index,
                                                                     PageId child) {
  ++branch_pages_walked_;
  storage::BodyView b = page(branch).bytes();
  bool right = index == page::cell_count(b);
  if (page::owner_stamp(b) == stamp_ && storage::branch_node::child_at(b, index) == child) {
    return std::make_pair(branch, right);
  }
  PageId w = DZ_TRY(make_page_writable(branch));
  storage::branch_node::set_child_at(writable(w).bytes(), index, child);
  return std::make_pair(w, right);
}

void WriteTxn::apply_renames(TreeMeta& meta, const std::vector<std::pair<PageId, PageId>>& renames) {
  auto rename = [&](TreePath& path) {
    for (PathEntry& e : path) {
      for (const auto& [from, to] : renames) {
        if (e.page == from) {
          e.page = to;
          break;
        }
      }
    }
  };
  if (meta.append_path) rename(*meta.append_path);
  if (meta.delete_path) rename(*meta.delete_path);
}

PageId WriteTxn::new_empty_leaf_page(PageId id) {
  dirty_[id] = Page::make_shared(id, storage::PageType::Leaf, stamp_);
  return id;
}

}  // namespace dz::txn
