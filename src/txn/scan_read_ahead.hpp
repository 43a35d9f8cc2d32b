// Read-ahead for snapshot scans that miss the buffer pool. A scan walking
// leaves in key order, either way, names the pages it will visit next (its
// walk stack), or they follow from its position among the children of the
// branch it last climbed through. Once it has missed a few such pages, the
// next few of them that the pool lacks are read, authenticated and
// decrypted together on the thread pool (`FrameReadAhead::read_now`), and
// handed to it in walk order.
//
// Why this is safe: the scan reads committed pages of one commit, and no
// page of a registered snapshot is rewritten or reused before the snapshot
// ends (freed pages wait on the pending-free lists); a write transaction's
// own pages are never read ahead. A read-ahead page enters the buffer pool
// only when the scan takes it, as a direct miss would, so pages a scan never
// reaches evict nothing, and a read-ahead that failed is read again
// directly when the scan reaches that page: errors surface where, when and
// as a direct read gives them, and those of pages never reached not at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "txn/dirty_pages.hpp"
#include "txn/read_txn.hpp"
#include "txn/types.hpp"

namespace dz::txn {

class FrameReadAhead;
class TxnManager;

class ScanReadAhead {
 public:
  // Pages the scan misses, where it knows its next ones, before it starts
  // reading ahead: a probe, a key prefix or a short range reads its few
  // pages itself rather than wake the pool's threads for them.
  static constexpr size_t kMissesBeforeReadAhead = 3;
  // Pages read ahead once the scan starts reading ahead, and at most once it
  // has shown it keeps going: the window grows by one with every read-ahead
  // page taken.
  static constexpr size_t kFirstWindow = 4;
  static constexpr size_t kMaxWindow = 32;

  // `own`: a write transaction's dirty pages (never read ahead), or null.
  ScanReadAhead(TxnManager& manager, const SnapshotPageCache& pages, uint32_t page_bound, const DirtyPageMap* own);
  // Waits for the reads the pool has started.
  ~ScanReadAhead();
  ScanReadAhead(const ScanReadAhead&) = delete;
  ScanReadAhead& operator=(const ScanReadAhead&) = delete;

  // Test switch, process-wide: off, scans read every page directly.
  static void set_enabled(bool on);

  // The read-ahead outcome of `id` once, when the window holds it; none
  // otherwise. Ids ahead of it in the window are dropped: the walk went
  // past them. The outcome is the pool's load of the frame, unchecked
  // against the snapshot.
  std::optional<Result<std::shared_ptr<Page>, StorageError>> take(PageId id);
  // Told of every page the scan was handed (after its checks): follows the
  // walk's position and keeps the window filled. `pending`: the walk stack,
  // next page last, or empty. `missed`: the page was read from the file.
  void advance(PageId id, const storage::PageRef& page, std::span<const PageId> pending, bool missed);

  // The ids in the window, how many of them are being read ahead, and the
  // read-ahead pages handed to the scan so far.
  size_t window() const { return window_.size(); }
  size_t reading() const;
  size_t taken() const { return taken_; }

 private:
  struct Ahead {
    PageId id = 0;
    bool reading = false;  // false: pooled when the window took it in
  };

  // The window position of `id`, SIZE_MAX when absent.
  size_t find(PageId id) const;
  // Drops the window up to and including position `at`.
  void pass_through(size_t at);
  // Fills `next_` from the branch the walk last climbed through; false when
  // the walk's position or direction is not known.
  // `in_window`: the window held `id`.
  bool follow_cursor(PageId id, const storage::PageRef& page, bool in_window);
  // The children of `parent_`, read in place.
  size_t child_count() const;
  PageId child(size_t k) const;
  // The index of child `id` of `parent_` (npos: not one of them).
  size_t child_index(PageId id) const;
  // The same, found among the children `next_` lists forward (npos: not
  // listed there).
  size_t listed_index(PageId id) const;
  // Lists in `next_` the children after child `i` in the walk's direction.
  void list_children_after(size_t i);
  void top_up(bool missed);
  // Drops the window from `from` on.
  void drop_from(size_t from);
  void reset();

  TxnManager& manager_;
  const SnapshotPageCache& pages_;
  const uint32_t page_bound_;
  const DirtyPageMap* own_;
  std::unique_ptr<FrameReadAhead> reads_;
  size_t target_ = 0;  // window size; 0 until misses start the read-ahead
  size_t misses_ = 0;  // counted towards kMissesBeforeReadAhead
  size_t batch_ = 2;   // ids handed to the pool at once
  size_t taken_ = 0;
  std::vector<Ahead> window_;
  std::vector<PageId> next_;  // the walk's next ids, up to `target_`
  PageId last_taken_ = 0;     // the last id `take` found in the window
  // The branch last climbed through (held, so that its children are read
  // in place: copying several hundred of them per climb cost a point
  // probe more than its search) and the child index of the last leaf
  // taken below it (npos: none yet); +1 forward, -1 backward, 0 unknown.
  storage::PageRef parent_;
  PageId parent_id_ = 0;
  size_t at_ = SIZE_MAX;
  int direction_ = 0;
  // The branch and direction `next_` was last listed from, and the index
  // of its first child there (forward) or of the child it lists below
  // (backward); null when `next_` holds the walk's own stack.
  storage::PageRef listed_parent_;
  int listed_direction_ = 0;
  size_t listed_from_ = 0;
  // The first leaf taken below `parent_` while no direction was known,
  // its index not yet searched for (`at_` is npos meanwhile).
  std::optional<PageId> unplaced_;
};

}  // namespace dz::txn
