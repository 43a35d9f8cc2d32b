// Page readers for scans: each pairs a page map with the manager's buffer
// pool and applies the snapshot visibility rule (below the page bound, the
// requested id, a stamp not above the transaction bound) to what it fetches.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "txn/dirty_pages.hpp"
#include "txn/read_txn.hpp"
#include "txn/scan_read_ahead.hpp"
#include "txn/types.hpp"

namespace dz::txn {

class TxnManager;

struct ReaderBounds {
  uint64_t txn_id = 0;   // largest owner stamp a fetched page may carry
  uint32_t page_bound = 0;  // the commit's high-water mark
};

// Fills a snapshot's page cache (or any such map) on demand.
class TxnPageReader {
 public:
  TxnPageReader(TxnManager& manager, SnapshotPageCache& pages, ReaderBounds bounds)
      : manager_(manager), pages_(pages), bounds_(bounds) {}

  Result<void, StorageError> lookup(PageId id);
  Result<storage::PageRef, StorageError> get_shared(PageId id);
  const Page* source(PageId id) const;

 private:
  TxnManager& manager_;
  SnapshotPageCache& pages_;
  ReaderBounds bounds_;
};

// Reads a write transaction's own pages first; committed pages it fetches
// are held in a private map.
class WriteTxnPageReader {
 public:
  WriteTxnPageReader(TxnManager& manager, const DirtyPageMap& dirty, ReaderBounds bounds)
      : manager_(manager), dirty_(dirty), bounds_(bounds) {}

  Result<void, StorageError> fetch(PageId id);
  // (held, page): held pages are new shared handles to committed pages,
  // the others borrow the transaction's dirty page.
  Result<std::pair<bool, const Page*>, StorageError> get(PageId id);
  Result<storage::PageRef, StorageError> get_shared_held(PageId id);
  const Page* source(PageId id) const;

 private:
  struct Entry {
    bool held = false;
    storage::PageRef page;    // held
    const Page* borrowed = nullptr;
  };
  TxnManager& manager_;
  const DirtyPageMap& dirty_;
  absl::flat_hash_map<uint32_t, Entry, PageIdHash> own_;
  ReaderBounds bounds_;
};

// A cursor's page source that, on a cache hit for a leaf, takes up to 31
// further cached leaves of the walk's pending ids under the same pool lock,
// and after a miss reads the walk's next pages ahead on the thread pool.
class PageCursorPath {
 public:
  static constexpr size_t kMaxPrefetch = 31;

  // `own`: the dirty pages of the write transaction whose committed pages
  // this reads (its own pages are not read ahead), or null for a snapshot.
  PageCursorPath(TxnManager& manager, const SnapshotPageCache& pages, ReaderBounds bounds,
                 const DirtyPageMap* own = nullptr)
      : manager_(manager), pages_(pages), bounds_(bounds), ahead_(manager, pages, bounds.page_bound, own) {}
  ~PageCursorPath() { count_repeats(); }
  PageCursorPath(const PageCursorPath&) = delete;
  PageCursorPath& operator=(const PageCursorPath&) = delete;

  // `pending`: the caller's walk stack, the page it asks for next last; may
  // be empty when the walk climbs through the parents (a leaf cursor). The
  // page handed last, asked for again (a seek that stays in its leaf, a
  // walk reading the leaf its seek found), is handed again without a
  // lookup under the pool's lock; the pool is told of those hits once the
  // walk moves on, so that its admission counts the page as read that
  // often (an index's leaves probed several times a statement stay cached
  // before a table's leaves read once).
  Result<storage::PageRef, StorageError> fetch_page(PageId id, std::span<const PageId> pending);
  size_t prefetched() const { return prefetched_.size(); }
  const ScanReadAhead& read_ahead() const { return ahead_; }

  // The pair `read_overflow_value` uses.
  Result<void, StorageError> overflow_load(PageId id);
  const Page* overflow_source(PageId id) const;

 private:
  Result<void, StorageError> check(const storage::PageRef& page, PageId id) const;
  Result<storage::PageRef, StorageError> fetch_other(PageId id, std::span<const PageId> pending);
  // Tells the pool of the hits on the last page handed again.
  void count_repeats();

  std::vector<std::pair<PageId, storage::PageRef>> prefetched_;
  TxnManager& manager_;
  const SnapshotPageCache& pages_;
  ReaderBounds bounds_;
  storage::PageRef current_;
  // The page handed last; the hits on it the pool is yet to count (only
  // for a page the snapshot's map lacks, whose asks went to the pool).
  PageId last_id_ = 0;
  storage::PageRef last_;
  bool last_pooled_ = false;
  uint32_t last_repeats_ = 0;
  ScanReadAhead ahead_;
};

}  // namespace dz::txn
