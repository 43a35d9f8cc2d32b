#include "storage/buffer/sieve.hpp"

#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "storage/buffer/page_key_hash.hpp"
#include "storage/frame.hpp"

namespace dz::storage {

// Admission. Every hit and every insertion of an uncached page counts one
// access of that page; a page coming in whose count is below the victim's
// is not cached, and the victim keeps its slot (its visited bit cleared,
// so it goes first unless it is read again). Under random point reads over
// more leaves than fit, this keeps the leaves read more often per page (an
// index's, beside its larger table's) instead of trading them for colder
// ones; a scan's pages, each read once, replace only pages as cold. The
// page last turned away is held in one slot beside the swept ones (the
// last of `slots_`), so an operation that reads it again soon does not read
// its frame again; the next page turned away takes that slot. Counts
// are halved after every kAccessesPerSlot accesses per slot, and whenever
// more than kCountedPerSlot pages per slot are counted (pages at zero are
// forgotten), so old traffic fades and the bookkeeping stays bounded.
// Slower fading keeps the pages of a finished scan ahead of the next
// workload's for longer; faster fading loses the frequencies that steady
// random reads need. The values below keep both within what admitting
// every page would read.
//
// The counts live in the page map under keys no frame has: a page's count
// under its frame offset plus one (frames start after the file header).

namespace {

constexpr size_t kAccessesPerSlot = 32;
constexpr size_t kCountedPerSlot = 8;
constexpr uint32_t kMaxCount = 255;
static_assert(kFrameSize > 1 && kFileHeaderSize > 0, "count keys must not be frame offsets");

uint64_t count_key(uint64_t frame_key) { return frame_key + 1; }

}  // namespace

// Flat, so that the hits and misses of a full cache allocate nothing.
struct SieveCache::PageMap : absl::flat_hash_map<uint64_t, uint32_t, PageKeyHash> {};

SieveCache::SieveCache(size_t capacity)
    : slots_(capacity == 0 ? 0 : capacity + 1), map_(std::make_unique<PageMap>()), capacity_(capacity) {
  free_.reserve(capacity);
  // Popped from the back, so slot 0 is used first.
  for (size_t i = capacity; i-- > 0;) free_.push_back(static_cast<uint32_t>(i));
  map_->reserve(capacity);
}

SieveCache::SieveCache(SieveCache&&) noexcept = default;
SieveCache& SieveCache::operator=(SieveCache&&) noexcept = default;
SieveCache::~SieveCache() = default;

SieveCache SieveCache::with_capacity(size_t capacity) { return SieveCache(capacity); }

namespace {

using PageMap = absl::flat_hash_map<uint64_t, uint32_t, PageKeyHash>;

// Halves every count, forgetting the pages that reach zero.
void halve_counts(PageMap& map, size_t& counted) {
  for (auto it = map.begin(); it != map.end();) {
    if ((it->first - kFileHeaderSize) % kFrameSize == 0) {
      ++it;
      continue;
    }
    it->second >>= 1;
    if (it->second == 0) {
      map.erase(it++);
      --counted;
    } else {
      ++it;
    }
  }
}

// Counts one access of the page whose frame key is `frame_key`; its count.
// `cached`: the pages the map holds; `clock`: the accesses since the last
// halving.
uint32_t count_access(PageMap& map, uint32_t& clock, uint64_t frame_key, size_t capacity, size_t cached) {
  const size_t slots = std::max<size_t>(capacity, 1);
  size_t counted = map.size() - cached;
  if (++clock >= std::min<size_t>(kAccessesPerSlot * slots, UINT32_MAX)) {
    clock = 0;
    halve_counts(map, counted);
  }
  auto it = map.find(count_key(frame_key));
  if (it == map.end()) {
    if (counted >= kCountedPerSlot * slots) halve_counts(map, counted);
    it = map.emplace(count_key(frame_key), 0).first;
  }
  it->second = std::min(it->second + 1, kMaxCount);
  return it->second;
}

}  // namespace

PageRef SieveCache::get(PageId id) {
  PageMap& map = *map_;
  auto it = map.find(frame_offset(id));
  if (it == map.end()) return nullptr;
  Slot& slot = slots_[it->second];
  slot.visited = 1;
  PageRef page = slot.page;
  count_access(map, clock_, slot.key, capacity_, len_);
  return page;
}

void SieveCache::count_hits(PageId id, uint32_t hits) {
  PageMap& map = *map_;
  auto it = map.find(frame_offset(id));
  if (hits == 0 || it == map.end()) return;
  Slot& slot = slots_[it->second];
  slot.visited = 1;
  for (uint32_t i = 0; i < hits; ++i) count_access(map, clock_, slot.key, capacity_, len_);
}

void SieveCache::insert(PageId id, PageRef page) {
  PageMap& map = *map_;
  const uint64_t key = frame_offset(id);
  if (map.contains(key)) return;
  const uint32_t count = count_access(map, clock_, key, capacity_, len_);
  PageRef victim_page;  // released last
  uint32_t index = 0;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    if (capacity_ == 0) return;
    bool found = false;
    for (size_t scanned = 0; scanned < 2 * capacity_ && !found; ++scanned) {
      const size_t at = hand_;
      hand_ = hand_ + 1 == capacity_ ? 0 : hand_ + 1;
      Slot& slot = slots_[at];
      if (!slot.page || slot.pinned) continue;
      if (slot.visited) {
        slot.visited = 0;
        continue;
      }
      if (auto victim = map.find(count_key(slot.key)); victim != map.end() && count < victim->second) {
        Slot& held = slots_[capacity_];
        if (held.page) {
          victim_page = std::move(held.page);  // the page turned away before
          map.erase(held.key);
          --len_;
        }
        held.key = key;
        held.page = std::move(page);
        map.emplace(key, static_cast<uint32_t>(capacity_));
        ++len_;
        return;
      }
      victim_page = std::move(slot.page);
      map.erase(slot.key);
      --len_;
      index = static_cast<uint32_t>(at);
      found = true;
    }
    if (!found) return;
  }
  Slot& slot = slots_[index];
  slot.key = key;
  slot.page = std::move(page);
  slot.visited = 1;
  slot.pinned = 0;
  map.emplace(key, index);
  ++len_;
}

bool SieveCache::contains(PageId id) const { return map_->contains(frame_offset(id)); }

void SieveCache::remove(PageId id) {
  PageMap& map = *map_;
  auto it = map.find(frame_offset(id));
  if (it == map.end()) return;
  uint32_t index = it->second;
  map.erase(it);
  PageRef released = std::move(slots_[index].page);
  if (index != capacity_) free_.push_back(index);
  --len_;
}

}  // namespace dz::storage
