#include "txn/frame_read_ahead.hpp"

#include <algorithm>
#include <vector>

#include "base/thread_pool.hpp"
#include "storage/crypto/sha256_batch.hpp"
#include "storage/crypto/sha256_lanes.hpp"
#include "txn/manager.hpp"

namespace dz::txn {

namespace {
// Frames held at once (about 32 MiB decrypted): the children of the
// branches on one walk path stay far below it.
constexpr size_t kMaxHeld = 4096;
// Below this many frames a group costs as much as a full one (every lane
// is hashed) while the frames read one by one on several threads come sooner.
constexpr size_t kMinGroup = 8;
// Frames of a `read_now` batch per worker woken for it. Waking a sleeping
// worker costs the caller some 8 to 10 us, while a frame the memo of
// verified frames vouches for opens in under 2 us: a batch of 160 such
// frames spread over every worker spent more of the caller's time waking
// them than reading (a join's point reads, ~700 frames a statement in
// batches of up to 256, took 10.1 ms of processor time a statement against
// 8.5 with a worker per 32 frames, and no longer). A frame whose tag is
// computed costs several times more, and 32 of those keep a worker busy
// far longer than its wake-up took.
constexpr size_t kFramesPerHelper = 32;
std::atomic<bool> g_enabled{true};
std::atomic<uint64_t> g_batched_frames{0};

// Where the tags go in interleaved pairs instead (the SHA instructions
// without vector lanes), frames per pool job: a pair costs about 0.6 of its
// two frames one by one and has no empty lanes to pay for, so even a small
// batch goes in groups. Two pairs a job rather than one: on a table of 100k
// rows read cold, scans and an integrity check spent as little CPU as with
// one pair a job (5 to 15% below one frame a job) and waited no longer.
constexpr size_t kPairGroup = 4;

// Frames per pool job in pairs, 0 where the batches take the vector lanes
// or there is no road for them.
size_t pair_group() {
  if (storage::sha256_lanes::available()) return 0;
  return storage::sha256_batch::width_for(2) != 0 ? kPairGroup : 0;
}
}  // namespace

void FrameReadAhead::set_enabled(bool on) { g_enabled.store(on); }

bool FrameReadAhead::enabled() { return g_enabled.load(std::memory_order_relaxed); }

uint64_t FrameReadAhead::frames_in_batches() { return g_batched_frames.load(std::memory_order_relaxed); }

void FrameReadAhead::count_frames_in_batches(uint64_t n) {
  g_batched_frames.fetch_add(n, std::memory_order_relaxed);
}

size_t FrameReadAhead::lane_batch() {
  if (const size_t pair = pair_group(); pair != 0) return pair * ThreadPool::global().thread_count();
  if (!storage::sha256_lanes::available()) return 0;
  // Enough for a group's worth on each thread's share.
  return std::max(storage::sha256_lanes::kLanes, kMinGroup * ThreadPool::global().thread_count());
}

FrameReadAhead::FrameReadAhead(TxnManager& manager, Prepare prepare, Yield yield)
    : manager_(manager), prepare_(std::move(prepare)), yield_(yield) {}

FrameReadAhead::~FrameReadAhead() {
  if (!server_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    abandon_.store(true);
  }
  wake_.notify_all();
  server_.join();
}

Result<std::shared_ptr<Page>, StorageError> FrameReadAhead::read_one(PageId id) {
  return yield_ == Yield::PoolPage ? manager_.load_page(id) : manager_.read_frame(id);
}

void FrameReadAhead::serve() {
  // Batches go to the pool one after another; each page is released to the
  // walk as soon as it is read, so the walk works on the first pages of a
  // batch while the pool still reads the later ones.
  for (;;) {
    std::shared_ptr<Batch> batch;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;  // nobody will ask for the pages still queued
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    const size_t group = group_size(batch->ids.size());
    ThreadPool::global().run(
        (batch->ids.size() + group - 1) / group, [&](size_t i) { fill_index(*batch, group, i); },
        [&](size_t) { return abandon_.load(std::memory_order_relaxed); });
  }
}

std::shared_ptr<FrameReadAhead::Batch> FrameReadAhead::hold(std::span<const PageId> ids) {
  // Inside a pool job the pool cannot take another one: the walk reads
  // directly.
  if (ids.size() < 2 || held_.size() + ids.size() > kMaxHeld || ThreadPool::inside_job() || !g_enabled.load()) {
    return nullptr;
  }
  auto batch = std::make_shared<Batch>();
  batch->ids.assign(ids.begin(), ids.end());
  batch->slots = std::make_unique<Slot[]>(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) held_.insert_or_assign(ids[i], Held{batch, i});
  return batch;
}

void FrameReadAhead::fill(Batch& batch, size_t i) {
  Slot& s = batch.slots[i];
  uint8_t queued = kQueued;
  if (!s.state.compare_exchange_strong(queued, kClaimed, std::memory_order_acq_rel)) return;
  s.page.emplace(read_one(batch.ids[i]));
  if (prepare_ && *s.page) s.work = prepare_(**s.page);
  s.state.store(kReady, std::memory_order_release);
  s.state.notify_one();
}

size_t FrameReadAhead::group_size(size_t n) {
  if (const size_t pair = pair_group(); pair != 0) return std::min(pair, n);
  if (!storage::sha256_lanes::available()) return 1;
  // A group runs on one thread: a batch that neither fills one nor gives
  // every thread a group's worth is done sooner one frame at a time on all
  // of them (a scan's first batches hand over a few frames per thread and
  // wait for them). A full group costs a thread about what a few frames
  // hashed one by one cost, so a batch that fills one goes in groups even
  // when some threads then get none.
  const size_t lanes = storage::sha256_lanes::kLanes;
  const size_t threads = ThreadPool::global().thread_count();
  if (n < lanes && (n + threads - 1) / threads < kMinGroup) return 1;
  // Groups as even as whole groups of lanes allow.
  const size_t groups = (n + lanes - 1) / lanes;
  const size_t group = (n + groups - 1) / groups;
  return group >= kMinGroup ? group : 1;
}

void FrameReadAhead::fill_index(Batch& batch, size_t group, size_t index) {
  if (group == 1) {
    fill(batch, index);
    return;
  }
  fill_group(batch, index * group, std::min(group, batch.ids.size() - index * group));
}

void FrameReadAhead::fill_group(Batch& batch, size_t first, size_t count) {
  // Claimed all at once: a frame the walk claimed first it reads itself.
  std::vector<size_t> mine;
  std::vector<PageId> ids;
  for (size_t i = first; i < first + count; ++i) {
    uint8_t queued = kQueued;
    if (!batch.slots[i].state.compare_exchange_strong(queued, kClaimed, std::memory_order_acq_rel)) continue;
    mine.push_back(i);
    ids.push_back(batch.ids[i]);
  }
  if (mine.empty()) return;
  std::vector<std::optional<Result<std::shared_ptr<Page>, StorageError>>> pages(mine.size());
  manager_.load_pages(ids, yield_ == Yield::PoolPage, pages);
  // A frame left alone by the walk's claims was tagged by itself.
  if (storage::sha256_batch::width_for(mine.size()) != 0) count_frames_in_batches(mine.size());
  for (size_t k = 0; k < mine.size(); ++k) {
    Slot& s = batch.slots[mine[k]];
    s.page = std::move(pages[k]);
    if (prepare_ && *s.page) s.work = prepare_(**s.page);
    s.state.store(kReady, std::memory_order_release);
    s.state.notify_one();
  }
}

bool FrameReadAhead::prefetch(std::span<const PageId> ids) {
  std::shared_ptr<Batch> batch = hold(ids);
  if (!batch) return false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(batch));
  }
  if (!server_.joinable()) server_ = std::thread([this] { serve(); });
  wake_.notify_one();
  return true;
}

bool FrameReadAhead::read_now(std::span<const PageId> ids, const CancelFlag* cancel) {
  std::shared_ptr<Batch> batch = hold(ids);
  if (!batch) return false;
  const size_t group = group_size(batch->ids.size());
  // A sleeping worker woken per kFramesPerHelper frames (at least one), the
  // caller taking part: see there.
  const size_t helpers = std::max<size_t>(1, batch->ids.size() / kFramesPerHelper);
  ThreadPool::global().run_if_free((batch->ids.size() + group - 1) / group, [&](size_t i) {
    if (cancel == nullptr || !cancel->is_cancelled()) fill_index(*batch, group, i);
  }, helpers);
  return true;
}

Result<std::shared_ptr<Page>, StorageError> FrameReadAhead::read(PageId id, std::unique_ptr<PageWork>* work) {
  if (auto ahead = take(id, work)) return std::move(*ahead);
  return read_one(id);
}

std::optional<Result<std::shared_ptr<Page>, StorageError>> FrameReadAhead::take(PageId id,
                                                                                  std::unique_ptr<PageWork>* work) {
  auto it = held_.find(id);
  if (it == held_.end()) return std::nullopt;
  Held held = std::move(it->second);
  held_.erase(it);
  Slot& s = held.batch->slots[held.index];
  uint8_t queued = kQueued;
  if (s.state.compare_exchange_strong(queued, kClaimed, std::memory_order_acq_rel)) return read_one(id);
  s.state.wait(kClaimed, std::memory_order_acquire);
  if (work != nullptr) *work = std::move(s.work);
  return std::move(*s.page);
}

}  // namespace dz::txn
