#include "txn/scan_read_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/thread_pool.hpp"
#include "storage/buffer/verified_frames.hpp"
#include "storage/page/branch_node.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/manager.hpp"

namespace dz::txn {

namespace page = storage::page;
using storage::PageType;

namespace {
// Where frames' tags are computed in vector lanes the window grows past
// kMaxWindow to twice the read-ahead's lane batch, up to this, so that the
// scan hands over batches whose tags go sixteen side by side on several
// threads: a group of sixteen costs a thread about what three frames hashed
// one by one cost.
constexpr size_t kLaneWindow = 128;
// The walk's next ids kept: beyond the largest window, so that a window
// short of its size can tell a list that ends from one that goes on (and no
// further: they are listed again at every page).
constexpr size_t kNextKept = kLaneWindow + 1;
std::atomic<bool> g_enabled{true};

// The read-ahead's lane batch when a scan's batches can be that, else 0;
// asked once, since the pool's size never changes (a forked child's pool
// has the same).
size_t lane_batch() {
  static const size_t lanes = [] {
    const size_t n = FrameReadAhead::lane_batch();
    return 2 * n <= kLaneWindow ? n : 0;
  }();
  return lanes;
}

// The window's largest size for batches of `batch`.
size_t largest_window(size_t batch) {
  const size_t lanes = lane_batch();
  return lanes != 0 && batch == lanes ? 2 * lanes : ScanReadAhead::kMaxWindow;
}
}  // namespace

void ScanReadAhead::set_enabled(bool on) { g_enabled.store(on); }

ScanReadAhead::ScanReadAhead(TxnManager& manager, const SnapshotPageCache& pages, uint32_t page_bound,
                             const DirtyPageMap* own)
    : manager_(manager), pages_(pages), page_bound_(page_bound), own_(own) {}

ScanReadAhead::~ScanReadAhead() = default;

size_t ScanReadAhead::reading() const {
  return static_cast<size_t>(std::count_if(window_.begin(), window_.end(), [](const Ahead& a) { return a.reading; }));
}

size_t ScanReadAhead::find(PageId id) const {
  for (size_t k = 0; k < window_.size(); ++k) {
    if (window_[k].id == id) return k;
  }
  return SIZE_MAX;
}

void ScanReadAhead::pass_through(size_t at) {
  for (size_t k = 0; k <= at; ++k) {
    if (window_[k].reading) reads_->drop(window_[k].id);
  }
  window_.erase(window_.begin(), window_.begin() + static_cast<ptrdiff_t>(at) + 1);
}

std::optional<Result<std::shared_ptr<Page>, StorageError>> ScanReadAhead::take(PageId id) {
  const size_t at = find(id);
  if (at == SIZE_MAX) return std::nullopt;
  const bool reading = window_[at].reading;
  window_[at].reading = false;  // taken below, not dropped
  pass_through(at);
  last_taken_ = id;
  if (!reading) return std::nullopt;
  target_ = std::min(largest_window(batch_), target_ + 1);
  ++taken_;
  return reads_->take(id);
}

void ScanReadAhead::advance(PageId id, const storage::PageRef& pg, std::span<const PageId> pending, bool missed) {
  // Inside a pool job (a chunk of a sharded scan) the pool is taken: the
  // walk reads directly.
  if (!g_enabled.load(std::memory_order_relaxed) || ThreadPool::inside_job()) return;
  // The walk is past `id` and what the window held before it.
  const size_t at = find(id);
  const bool in_window = at != SIZE_MAX || last_taken_ == id;
  if (at != SIZE_MAX) pass_through(at);
  if (!pending.empty()) {
    // The walk names its next pages: the stack's top first.
    next_.clear();
    listed_parent_.reset();
    for (size_t i = pending.size(); i-- > 0 && next_.size() < kNextKept;) next_.push_back(pending[i]);
  } else if (!follow_cursor(id, pg, in_window)) {
    return;
  }
  top_up(missed);
}

size_t ScanReadAhead::child_count() const { return page::cell_count(parent_->bytes()) + 1; }

PageId ScanReadAhead::child(size_t k) const { return storage::branch_node::child_at(parent_->bytes(), k); }

size_t ScanReadAhead::child_index(PageId id) const {
  const size_t children = child_count();
  for (size_t k = 0; k < children; ++k) {
    if (child(k) == id) return k;
  }
  return SIZE_MAX;
}

bool ScanReadAhead::follow_cursor(PageId id, const storage::PageRef& pg, bool in_window) {
  const storage::BodyView b = pg->bytes();
  const uint16_t type = page::page_type(b);
  if (type == static_cast<uint16_t>(PageType::Branch)) {
    // A cursor climbs through the parent before it takes the next leaf.
    if (!parent_ || parent_id_ != id) {
      parent_ = pg;
      parent_id_ = id;
      at_ = SIZE_MAX;
      unplaced_.reset();
    }
    return false;
  }
  if (type != static_cast<uint16_t>(PageType::Leaf)) return false;
  if (!parent_) {
    reset();
    return false;
  }
  if (at_ == SIZE_MAX && direction_ == 0) {
    // The first leaf below this branch, no direction known: only a later
    // leaf below the same branch needs its position, so the search of the
    // branch's children waits for one (a point probe never takes one).
    if (!unplaced_) {
      unplaced_ = id;
      reset();
      return false;
    }
    if (*unplaced_ == id) return false;  // the same leaf again
    at_ = child_index(*unplaced_);
    unplaced_.reset();
  }
  const size_t children = child_count();
  size_t i = SIZE_MAX;
  if (at_ != SIZE_MAX && at_ < children && child(at_) == id) return false;  // the same leaf again
  for (size_t probe : {at_ + 1, at_ - 1}) {
    if (at_ != SIZE_MAX && probe < children && child(probe) == id) i = probe;
  }
  if (i == SIZE_MAX) {
    i = listed_index(id);
  }
  if (i == SIZE_MAX) {
    i = child_index(id);
    if (i == SIZE_MAX) {
      reset();
      return false;
    }
  }
  if (at_ != SIZE_MAX) {
    // A walk that skips a leaf or two it had no use for (probes of sorted
    // keys) keeps its direction while it lands within what was read
    // ahead; one that jumps further starts over.
    const bool onward = (direction_ > 0 && i > at_) || (direction_ < 0 && i < at_);
    direction_ = i == at_ + 1 ? 1 : i + 1 == at_ ? -1 : onward && in_window ? direction_ : 0;
  } else if (!((direction_ == 1 && i == 0) || (direction_ == -1 && i + 1 == children))) {
    // The first leaf under a new parent: the walk keeps its direction only
    // when it came in at that end.
    direction_ = 0;
  }
  at_ = i;
  if (direction_ == 0) {
    reset();
    return false;
  }
  list_children_after(i);
  return true;
}

size_t ScanReadAhead::listed_index(PageId id) const {
  if (listed_parent_ != parent_ || listed_direction_ <= 0) return SIZE_MAX;
  for (size_t k = 0; k < next_.size(); ++k) {
    if (next_[k] == id) return listed_from_ + k;
  }
  return SIZE_MAX;
}

void ScanReadAhead::list_children_after(size_t i) {
  // A walk lists the same children again at every leaf: what the last
  // listing of this branch in this direction holds is kept, and only the
  // children past its end are read (several hundred reads of the branch
  // per leaf otherwise).
  const bool relist = listed_parent_ == parent_ && listed_direction_ == direction_;
  const size_t children = child_count();
  if (direction_ > 0) {
    // next_[k] is child first + k.
    const size_t first = i + 1;
    if (relist && listed_from_ <= first && first - listed_from_ <= next_.size()) {
      next_.erase(next_.begin(), next_.begin() + static_cast<ptrdiff_t>(first - listed_from_));
    } else {
      next_.clear();
    }
    for (size_t j = first + next_.size(); j < children && next_.size() < kNextKept; ++j) next_.push_back(child(j));
    listed_from_ = first;
  } else {
    // next_[k] is child i - 1 - k.
    if (relist && i <= listed_from_ && listed_from_ - i <= next_.size()) {
      next_.erase(next_.begin(), next_.begin() + static_cast<ptrdiff_t>(listed_from_ - i));
    } else {
      next_.clear();
    }
    for (size_t j = i - next_.size(); j-- > 0 && next_.size() < kNextKept;) next_.push_back(child(j));
    listed_from_ = i;
  }
  listed_parent_ = parent_;
  listed_direction_ = direction_;
}

void ScanReadAhead::top_up(bool missed) {
  if (target_ == 0) {
    // Scans the pool serves never start it, nor short ones.
    if (!missed || next_.empty() || ++misses_ < kMissesBeforeReadAhead) return;
    target_ = kFirstWindow;
    const size_t threads = ThreadPool::global().thread_count();
    const size_t lanes = lane_batch();
    batch_ = lanes != 0 ? lanes : std::max<size_t>(2, 2 * threads);
  }
  // The window must be the start of the walk's next ids; a walk that went
  // elsewhere drops what it will not ask for.
  size_t same = 0;
  while (same < window_.size() && same < next_.size() && window_[same].id == next_[same]) ++same;
  drop_from(same);
  const size_t want = std::min(target_, next_.size());
  if (want <= window_.size()) return;
  // Whole batches, so each keeps the pool's threads busy, unless the list
  // ends first.
  const size_t batch = std::min(batch_, std::max<size_t>(2, target_ / 2));
  if (want - window_.size() < batch && want < next_.size()) return;
  std::vector<PageId> read;
  const size_t from = window_.size();
  for (size_t k = from; k < want; ++k) window_.push_back({next_[k], false});
  {
    // Requires: the pool mutex, for these lookups only.
    std::lock_guard lock(manager_.pool_mu_);
    for (size_t k = from; k < want; ++k) {
      const PageId id = next_[k];
      if (id >= page_bound_ || pages_.contains(id) || (own_ != nullptr && own_->contains(id)) ||
          manager_.cache_.contains(id)) {
        continue;
      }
      read.push_back(id);
    }
  }
  // A frame the memo of authenticated frames knows opens in about 1 us on
  // this thread (deciphered, its tag skipped), less than waking a pool
  // thread and waiting for it costs: such frames stay in the window unread,
  // left to the scan's own reads, so each is opened once. Only frames whose
  // tags are still to be computed go to the pool. What a frame's bytes turn
  // out to be only decides who opens it, never the outcome.
  std::erase_if(read, [&](PageId id) {
    return manager_.verified_->known(id).how != storage::VerifiedFrames::Vouch::None;
  });
  if (read.empty()) return;
  if (!reads_) reads_ = std::make_unique<FrameReadAhead>(manager_, FrameReadAhead::Prepare{}, FrameReadAhead::Yield::PoolPage);
  if (!reads_->read_now(read)) return;
  for (size_t k = from, r = 0; k < window_.size() && r < read.size(); ++k) {
    if (window_[k].id == read[r]) {
      window_[k].reading = true;
      ++r;
    }
  }
}

void ScanReadAhead::drop_from(size_t from) {
  for (size_t k = from; k < window_.size(); ++k) {
    if (window_[k].reading) reads_->drop(window_[k].id);
  }
  window_.resize(std::min(from, window_.size()));
}

void ScanReadAhead::reset() {
  drop_from(0);
  target_ = 0;
  direction_ = 0;
}

}  // namespace dz::txn
