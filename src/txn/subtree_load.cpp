// Loading every page of a tree into the write transaction (a walk over all
// of a table's entries, the catalog's load). The committed pages it lacks
// that the buffer pool does not hold are read first, a level of the tree at
// a time, on the thread pool (`FrameReadAhead::read_now`: their tags are
// computed side by side in vector lanes where the processor has them). The
// depth-first load then runs as it does page by page and takes each such
// page when it comes to it: pooled then, as the miss would have pooled it,
// and checked as a miss is. A page whose read-ahead failed, or that the
// level pass did not reach, is read directly there, so the error reported is
// the one the depth-first load meets first, and the pool sees the pages in
// the same order. The pages read ahead are held until the load takes them;
// it keeps every one of them in the dirty map anyway.
#include <atomic>

#include "base/thread_pool.hpp"
#include "storage/page/branch_node.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/manager.hpp"
#include "txn/subtree_read_ahead.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

namespace page = storage::page;
using storage::PageRef;
using storage::PageType;

namespace {

// Pages read ahead at once; the cancel flag is looked at between batches.
constexpr size_t kBatch = 256;
// Far deeper than a tree of 2^32 pages goes: the level pass of a corrupt
// tree whose branches loop ends here (the load itself reports the loop).
constexpr size_t kMaxDepth = 64;

std::atomic<uint64_t> g_pages_read_ahead{0};

StorageError corrupted() { return StorageError(StorageErrorKind::DatabaseCorrupted); }

// The children a branch body names, in cell order, then its link.
void push_children(storage::BodyView b, std::vector<PageId>& out) {
  const size_t n = page::cell_count(b);
  for (size_t i = 0; i < n; ++i) out.push_back(storage::branch_node::read_cell(b, i).child);
  if (page::link(b) != storage::kNoPage) out.push_back(page::link(b));
}

bool is_branch(storage::BodyView b) { return page::page_type(b) == static_cast<uint16_t>(PageType::Branch); }

}  // namespace

uint64_t subtree_pages_read_ahead() { return g_pages_read_ahead.load(std::memory_order_relaxed); }

Result<void, StorageError> WriteTxn::load_subtree(PageId root) {
  uint32_t page_bound = 0;
  uint64_t txn_bound = 0;
  {
    std::shared_ptr<const storage::CommitRecord> rec = manager_->current_record();
    page_bound = rec->high_water_mark;
    txn_bound = rec->txn_id;
  }
  // What `pool_fetch` checks of a page it got for `id`.
  auto belongs = [&](storage::BodyView b, PageId id) {
    return page::stored_page_id(b) == id && page::owner_stamp(b) <= txn_bound;
  };
  // The level pass: pages the transaction and the pool lack, read ahead.
  absl::flat_hash_map<uint32_t, PageRef, PageIdHash> ahead;
  if (!ThreadPool::inside_job()) {
    FrameReadAhead reads(*manager_, FrameReadAhead::Prepare{}, FrameReadAhead::Yield::PoolPage);
    std::vector<PageId> level{root};
    std::vector<PageId> next;
    std::vector<PageId> wanted;
    PageIdSet seen;
    for (size_t depth = 0; depth < kMaxDepth && !level.empty(); ++depth) {
      next.clear();
      wanted.clear();
      for (PageId id : level) {
        if (!seen.insert(id).second) continue;
        if (auto it = dirty_.find(id); it != dirty_.end()) {
          if (is_branch(it->second->bytes())) push_children(it->second->bytes(), next);
          continue;
        }
        if (id >= page_bound) continue;
        PageRef pooled;
        {
          std::lock_guard lock(manager_->pool_mu_);
          pooled = manager_->cache_.get(id);
        }
        if (!pooled) {
          wanted.push_back(id);
        } else if (belongs(pooled->bytes(), id) && is_branch(pooled->bytes())) {
          push_children(pooled->bytes(), next);
        }
      }
      bool declined = false;
      for (size_t from = 0; from < wanted.size() && !declined; from += kBatch) {
        const std::span<const PageId> batch(wanted.data() + from, std::min(kBatch, wanted.size() - from));
        if (batch.size() == 1) {
          // One page (the root, say) gains nothing from the pool: it is
          // pooled now, as the load will pool it first thing.
          if (auto pg = manager_->fetch_page(batch[0]); pg && belongs((*pg)->bytes(), batch[0]) &&
                                                         is_branch((*pg)->bytes())) {
            push_children((*pg)->bytes(), next);
          }
          continue;
        }
        if (token_.is_cancelled() || !reads.read_now(batch, &token_) || token_.is_cancelled()) {
          declined = true;
          break;
        }
        for (PageId id : batch) {
          auto taken = reads.take(id);
          if (!taken || !*taken || !belongs((**taken)->bytes(), id)) continue;
          PageRef pg = std::move(**taken);
          if (is_branch(pg->bytes())) push_children(pg->bytes(), next);
          ahead.emplace(id, std::move(pg));
        }
      }
      if (declined) break;
      level.swap(next);
    }
  }
  // The depth-first load, as page by page.
  std::vector<PageId> stack{root};
  PageIdSet seen;
  while (!stack.empty()) {
    PageId id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) return fail(corrupted());
    if (token_.is_cancelled()) return fail(StorageError(StorageErrorKind::Interrupted));
    if (auto it = ahead.find(id); it != ahead.end()) {
      // `pool_fetch` of a miss, the frame already read: a copy pooled since
      // is the one used, as the pool's hit would have been.
      PageRef pg = std::move(it->second);
      ahead.erase(it);
      {
        std::lock_guard lock(manager_->pool_mu_);
        if (PageRef hit = manager_->cache_.get(id)) {
          pg = std::move(hit);
        } else {
          manager_->cache_.insert(id, pg);
        }
      }
      if (!belongs(pg->bytes(), id)) return fail(corrupted());
      dirty_.emplace(id, adopt(std::move(pg)));
      g_pages_read_ahead.fetch_add(1, std::memory_order_relaxed);
    } else {
      DZ_CHECK(ensure_page_loaded(id));
    }
    storage::BodyView b = page(id).bytes();
    uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Branch)) {
      push_children(b, stack);
    } else if (type != static_cast<uint16_t>(PageType::Leaf)) {
      return fail(StorageError::invalid_page_type(type, id));
    }
  }
  return {};
}

}  // namespace dz::txn
