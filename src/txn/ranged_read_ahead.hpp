// Read-ahead for one shard of a sharded scan: a pool job that walks a known
// run of leaf pages in key order. Inside a pool job the pool cannot take
// another one, so the shard's thread reads its own next pages, sixteen at a
// time, their tags computed side by side in vector lanes or interleaved
// pairs (`TxnManager::load_pages`) before it checks and decrypts each one.
//
// While a `RangedReadAhead` is installed on a thread, every `PageCursorPath`
// of its manager on that thread asks it first for the pages of its run. Pages
// the snapshot or the buffer pool already holds are not read ahead, a
// read-ahead page enters the buffer pool when the walk takes it, and a
// failed one is read again directly then, so the pages read, their outcomes
// and the errors are a plain walk's. Only valid for committed pages of a
// registered snapshot (no commit rewrites them while it lives).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "txn/dirty_pages.hpp"
#include "txn/types.hpp"

namespace dz::txn {

class TxnManager;

class RangedReadAhead {
 public:
  // Frames read together: one group of vector lanes, eight pairs.
  static constexpr size_t kGroup = 16;

  // `pages`: the run the walk will ask for, in its order. Installs itself on
  // the calling thread until destroyed (one at a time per thread).
  RangedReadAhead(TxnManager& manager, std::span<const PageId> pages);
  ~RangedReadAhead();
  RangedReadAhead(const RangedReadAhead&) = delete;
  RangedReadAhead& operator=(const RangedReadAhead&) = delete;

  // The one installed on this thread for `manager`, or null; none while
  // `FrameReadAhead` is switched off, so the shards then read every page
  // directly. Frames read side by side count in
  // `FrameReadAhead::frames_in_batches`.
  static RangedReadAhead* on_this_thread(const TxnManager& manager);

  // Of `ids`, those the walk's page reader does not hold already (asked
  // under its own locks).
  using Unheld = std::function<void(std::span<const PageId> ids, std::vector<PageId>& unheld)>;
  // The read-ahead outcome of `id` once, none when `id` is not in the run or
  // was held already. When `id` is not in the window, the window moves to
  // it and the next group of the run from it on is read.
  std::optional<Result<std::shared_ptr<Page>, StorageError>> take(PageId id, const Unheld& unheld);

 private:
  struct Ahead {
    PageId id = 0;
    std::optional<Result<std::shared_ptr<Page>, StorageError>> page;
  };

  TxnManager& manager_;
  std::vector<PageId> pages_;
  size_t next_ = 0;  // the run's first page past the window
  std::vector<Ahead> window_;
  RangedReadAhead* outer_ = nullptr;
};

}  // namespace dz::txn
