// Read-ahead on the thread pool: the frames a walk is about to visit are
// read, authenticated and decrypted there while the walk goes on, and
// handed out one by one in the walk's own order, each with exactly the
// outcome a direct read gives. The whole-file walks (integrity check,
// backup, compaction) use it while they hold the writer role; snapshot
// scans use it for the committed pages their snapshot keeps from reuse
// (`ScanReadAhead`). Only valid while no commit can rewrite the frames
// asked for.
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

#include "base/cancel_flag.hpp"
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
  // What one read yields: the verified frame (`TxnManager::read_frame`) or
  // the page as the buffer pool loads it on a miss, its layout checked too
  // (`TxnManager::load_page`).
  enum class Yield : uint8_t { Frame, PoolPage };

  explicit FrameReadAhead(TxnManager& manager, Prepare prepare = {}, Yield yield = Yield::Frame);
  // Waits for the reads still in flight.
  ~FrameReadAhead();
  FrameReadAhead(const FrameReadAhead&) = delete;
  FrameReadAhead& operator=(const FrameReadAhead&) = delete;

  // Test switch, process-wide: off, every walk reads its pages one at a
  // time on its own thread and does all of their work itself.
  static void set_enabled(bool on);
  static bool enabled();
  // The fewest frames a batch needs for their tags to be computed in groups
  // spread over the pool's threads, a group's worth on each thread's share
  // (see `group_size`): groups of vector lanes, or of interleaved pairs
  // where the processor has the SHA instructions but no lanes; 0 where it
  // has neither.
  static size_t lane_batch();
  // Frames this process's read-aheads have read in groups whose tags were
  // computed side by side (in vector lanes or in interleaved pairs): tests
  // bound the frames a walk verifies one at a time by it.
  static uint64_t frames_in_batches();
  // Adds frames another reader (a shard's own read-ahead) read in a batch.
  static void count_frames_in_batches(uint64_t n);

  // Starts reading these frames, in the order the walk will ask for them,
  // and returns at once; ids already held are read again. False when it
  // declined (switched off, too few ids, too many held, called inside a
  // pool job): nothing is then held for them.
  bool prefetch(std::span<const PageId> ids);
  // `prefetch` done before returning: the frames are read on the pool with
  // the calling thread taking part (or on the calling thread alone while
  // another caller's job holds the pool). For a walk that does little per
  // page, so that no thread stands between it and the pool. Once `cancel`
  // is set, the frames not started yet are left unread (`take` reads such
  // a frame itself).
  bool read_now(std::span<const PageId> ids, const CancelFlag* cancel = nullptr);
  // The frame of `id` as `TxnManager::read_frame` gives it (or the pool
  // page, see `Yield`): the read-ahead outcome once, else a direct read.
  // `work`, when given, receives the prepared work of a read-ahead page,
  // if any.
  Result<std::shared_ptr<Page>, StorageError> read(PageId id, std::unique_ptr<PageWork>* work = nullptr);
  // The read-ahead outcome of `id` once, none when `id` is not held. A read
  // the pool has not started yet is done here on the calling thread, so a
  // caller never waits behind another caller's pool job.
  std::optional<Result<std::shared_ptr<Page>, StorageError>> take(PageId id, std::unique_ptr<PageWork>* work = nullptr);
  // Forgets a held id the walk will not ask for.
  void drop(PageId id) { held_.erase(id); }

 private:
  // Queued -> Claimed by a pool thread -> Ready, or Queued -> Claimed by
  // the walk, which then reads the page itself.
  enum SlotState : uint8_t { kQueued, kClaimed, kReady };
  struct Slot {
    std::optional<Result<std::shared_ptr<Page>, StorageError>> page;
    std::unique_ptr<PageWork> work;
    std::atomic<uint8_t> state{kQueued};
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
  std::shared_ptr<Batch> hold(std::span<const PageId> ids);
  void fill(Batch& batch, size_t i);
  // The frames of indices [first, first + count) still queued, read and
  // verified together (see `group_size`).
  void fill_group(Batch& batch, size_t first, size_t count);
  // Frames per pool index for a batch of `n`: a group whose tags are
  // computed side by side where the processor allows (in vector lanes when
  // the batch is large enough to fill most of them; in pairs), else 1.
  static size_t group_size(size_t n);
  void fill_index(Batch& batch, size_t group, size_t index);
  Result<std::shared_ptr<Page>, StorageError> read_one(PageId id);

  TxnManager& manager_;
  const Prepare prepare_;
  const Yield yield_;
  // Walk thread only.
  absl::flat_hash_map<uint32_t, Held, PageIdHash> held_;
  // Shared with the thread that hands batches to the pool, under `mu_`.
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> queue_;
  bool stopping_ = false;
  // Set with `stopping_`; read by the pool threads without `mu_`, so that
  // the indices of the batch in flight not started yet are skipped.
  std::atomic<bool> abandon_{false};
  std::thread server_;
};

}  // namespace dz::txn
