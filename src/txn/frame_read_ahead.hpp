// Read-ahead for the whole-file walks (integrity check, backup,
// compaction): the frames a walk is about to visit are read, authenticated
// and decrypted on the thread pool while the walk goes on, and handed out
// one by one in the walk's own order, each with exactly the outcome a
// direct read gives. Only valid while no commit can rewrite a frame (the
// walks hold the writer role).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/result.hpp"
#include "txn/dirty_pages.hpp"
#include "txn/types.hpp"

namespace dz::txn {

class TxnManager;

// What a walk works out from one page's body alone (its cells, a leaf's
// digest), made on the pool right after the page read well. It is an
// addition only: a walk handed no work for a page does the work itself.
struct PageWork {
  virtual ~PageWork() = default;
};

class FrameReadAhead {
 public:
  using Prepare = std::function<std::unique_ptr<PageWork>(const std::shared_ptr<Page>& page)>;

  explicit FrameReadAhead(TxnManager& manager, Prepare prepare = {});
  // Waits for the reads still in flight.
  ~FrameReadAhead();
  FrameReadAhead(const FrameReadAhead&) = delete;
  FrameReadAhead& operator=(const FrameReadAhead&) = delete;

  // Test switch, process-wide: off, every walk reads its pages one at a
  // time on its own thread and does all of their work itself.
  static void set_enabled(bool on);

  // Starts reading these frames, in the order the walk will ask for them,
  // and returns at once; ids already held are read again.
  void prefetch(std::span<const PageId> ids);
  // The frame of `id` as `TxnManager::read_frame` gives it: the read-ahead
  // outcome once (waiting for it if need be), else a direct read. `work`,
  // when given, receives the prepared work of a read-ahead page, if any.
  Result<std::shared_ptr<Page>, StorageError> read(PageId id, std::unique_ptr<PageWork>* work = nullptr);

 private:
  struct Slot {
    std::optional<Result<std::shared_ptr<Page>, StorageError>> page;
    std::unique_ptr<PageWork> work;
    std::atomic<bool> ready{false};
  };
  struct Batch {
    std::vector<PageId> ids;
    std::unique_ptr<Slot[]> slots;
  };
  struct Held {
    std::shared_ptr<Batch> batch;
    size_t index = 0;
  };

  void serve();

  TxnManager& manager_;
  const Prepare prepare_;
  // Walk thread only.
  absl::flat_hash_map<uint32_t, Held, PageIdHash> held_;
  // Shared with the thread that hands batches to the pool, under `mu_`.
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> queue_;
  bool stopping_ = false;
  std::thread server_;
};

}  // namespace dz::txn
