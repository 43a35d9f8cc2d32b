// Read-ahead for point reads that know their keys up front. The keys are
// sorted and sent down the tree together, one level at a time: the pages of
// a level that neither the snapshot nor the buffer pool holds are read on
// the thread pool at once, then each branch splits its run of keys among
// its children. A point read then finds every page of its path cached,
// except the leaves whose frames the open database has authenticated
// before: those it opens itself (see `kPoolBatchMin`). The leaf each key
// reached is kept for those reads (`PlannedLeaves`), which go to it
// without descending again.
#include <algorithm>
#include <numeric>

#include "base/thread_pool.hpp"
#include "storage/buffer/verified_frames.hpp"
#include "storage/page/branch_node.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/manager.hpp"
#include "txn/read_txn.hpp"

namespace dz::txn {

namespace page = storage::page;
using storage::PageRef;
using storage::PageType;

namespace {

// Far deeper than a tree of 2^32 pages goes: a corrupt tree whose branches
// loop ends the descent here (the reads themselves report the loop).
constexpr size_t kMaxDepth = 64;
// Pages read ahead at once; the cancel flag is looked at between batches.
constexpr size_t kBatch = 256;
// Fewer pages of a level than this are read on the calling thread, one by
// one: waking the pool's sleeping threads costs the caller about 8 us a
// thread (50-60 us for seven) and their reads start some 20 us later, about
// what the frames of a lane group take here (an IN list of a few keys, the
// row keys a few index entries name). Only frames whose tags are still to
// be computed count: one the memo of authenticated frames knows opens in
// about 1 us (deciphered, its tag skipped), and on the pool such frames cost
// more than they saved at any batch size (a join probing 40 to 560 random
// rows of a 435-page table, ~45% of them missing the buffer pool: 10-35%
// more per statement read ahead on the pool than opened one by one). Those
// are left to the point reads where they are leaves, so each is opened
// once, on the road that uses it.
constexpr size_t kPoolBatchMin = 16;

// The keys [begin, end) of the sorted order that pass through `page`.
struct Run {
  PageId page = 0;
  size_t begin = 0;
  size_t end = 0;
};

}  // namespace

void ReadTxn::adopt_read_ahead(PageId id, PageRef pg) {
  {
    std::lock_guard lock(manager_->pool_mu_);
    manager_->cache_.insert(id, pg);
  }
  if (page::stored_page_id(pg->bytes()) != id || page::owner_stamp(pg->bytes()) > record_->txn_id) return;
  pages_.emplace(id, std::move(pg));
}

void ReadTxn::read_ahead_points(PageId root, std::span<const ByteView> keys) {
  if (keys.size() < 2 || overlay_ || ThreadPool::inside_job() || !FrameReadAhead::enabled()) return;
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  auto below = [&](size_t a, size_t b) { return page::compare_keys(keys[a], keys[b]) < 0; };
  // Roads that read in key order hand their keys sorted.
  if (!std::is_sorted(order.begin(), order.end(), below)) std::sort(order.begin(), order.end(), below);
  FrameReadAhead reads(*manager_, FrameReadAhead::Prepare{}, FrameReadAhead::Yield::PoolPage);
  std::vector<Run> level{{root, 0, keys.size()}};
  std::vector<PageId> wanted;
  std::vector<PageId> pooled;
  std::vector<PageId> known;
  PageIdSet seen;
  // Where each key's descent ends, by its place in key order: the page of
  // its run that is no branch the snapshot holds (a leaf left to its point
  // read among them).
  std::vector<PageId> leaf_of(keys.size(), PlannedLeaves::kNoLeaf);
  for (size_t depth = 0; depth < kMaxDepth && !level.empty(); ++depth) {
    if (cancelled()) return;
    // The pages of this level the snapshot lacks: pooled ones are taken
    // from the pool, the others read ahead.
    wanted.clear();
    pooled.clear();
    known.clear();
    seen.clear();
    {
      std::lock_guard lock(manager_->pool_mu_);
      for (const Run& run : level) {
        const PageId id = run.page;
        if (id >= record_->high_water_mark || pages_.contains(id) || !seen.insert(id).second) continue;
        (manager_->cache_.contains(id) ? pooled : wanted).push_back(id);
      }
    }
    for (PageId id : pooled) (void)load_page(id);
    // Frames the memo knows open quickly on this thread; a leaf among them
    // is opened by its point read, a branch here, as its children are to be
    // found. What a frame's bytes turn out to be (vouched for or not) only
    // decides who opens it, never the outcome.
    std::erase_if(wanted, [&](PageId id) {
      if (manager_->verified_->known(id).how == storage::VerifiedFrames::Vouch::None) return false;
      known.push_back(id);
      return true;
    });
    if (!known.empty()) {
      // The pages of one level are all leaves or all branches: the first
      // tells which.
      (void)load_page(known.front());
      auto first = pages_.find(known.front());
      const bool branches = first != pages_.end() &&
                            page::page_type(first->second->bytes()) == static_cast<uint16_t>(PageType::Branch);
      if (branches) {
        for (size_t i = 1; i < known.size(); ++i) (void)load_page(known[i]);
      }
    }
    for (size_t from = 0; from < wanted.size(); from += kBatch) {
      if (cancelled()) return;
      const std::span<const PageId> batch(wanted.data() + from, std::min(kBatch, wanted.size() - from));
      if (batch.size() < kPoolBatchMin) {
        for (PageId id : batch) (void)load_page(id);
        continue;
      }
      if (!reads.read_now(batch, &token_)) return;
      if (cancelled()) return;
      for (PageId id : batch) {
        auto taken = reads.take(id);
        if (taken && *taken) adopt_read_ahead(id, std::move(**taken));
      }
    }
    // Each branch splits its run among its children; sorted keys reach
    // its children in order, so each child's keys stay one run. A key
    // below the separator that bounds the previous key's child goes to
    // that child too (the search would answer the same index), so keys
    // close together cost one comparison each rather than a search.
    std::vector<Run> next;
    for (const Run& run : level) {
      auto it = pages_.find(run.page);
      if (it == pages_.end() || page::page_type(it->second->bytes()) != static_cast<uint16_t>(PageType::Branch)) {
        std::fill(leaf_of.begin() + static_cast<std::ptrdiff_t>(run.begin),
                  leaf_of.begin() + static_cast<std::ptrdiff_t>(run.end), run.page);
        continue;
      }
      const storage::BodyView b = it->second->bytes();
      const size_t separators = page::cell_count(b);
      size_t index = 0;
      for (size_t k = run.begin; k < run.end; ++k) {
        const ByteView key = keys[order[k]];
        const bool same_child =
            k > run.begin &&
            (index >= separators || page::compare_keys(key, storage::branch_node::read_cell(b, index).key) < 0);
        if (!same_child) index = storage::branch_node::search(b, key);
        const PageId child = storage::branch_node::child_at(b, index);
        if (next.empty() || next.back().page != child || next.back().end != k) {
          next.push_back({child, k, k + 1});
        } else {
          next.back().end = k + 1;
        }
      }
    }
    level = std::move(next);
  }
  planned_.replace(root, keys, order, leaf_of);
}

}  // namespace dz::txn
