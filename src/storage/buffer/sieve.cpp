#include "storage/buffer/sieve.hpp"

#include <utility>

namespace dz::storage {

SieveCache::SieveCache(size_t capacity) : slots_(capacity), capacity_(capacity) {
  free_.reserve(capacity);
  // Popped from the back, so slot 0 is used first.
  for (size_t i = capacity; i-- > 0;) free_.push_back(static_cast<uint32_t>(i));
  map_.reserve(capacity);
}

SieveCache SieveCache::with_capacity(size_t capacity) { return SieveCache(capacity); }

PageRef SieveCache::get(PageId id) {
  auto it = map_.find(frame_offset(id));
  if (it == map_.end()) return nullptr;
  Slot& slot = slots_[it->second];
  slot.visited = 1;
  return slot.page;
}

void SieveCache::insert(PageId id, PageRef page) {
  const uint64_t key = frame_offset(id);
  if (map_.contains(key)) return;
  PageRef victim_page;  // released last
  // The victim's map entry, given the new key: a full cache evicts on
  // every miss, and this way no miss allocates or frees an entry.
  decltype(map_)::node_type entry;
  uint32_t index = 0;
  if (len_ < capacity_) {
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
      victim_page = std::move(slot.page);
      entry = map_.extract(slot.key);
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
  if (entry) {
    entry.key() = key;
    entry.mapped() = index;
    map_.insert(std::move(entry));
  } else {
    map_.emplace(key, index);
  }
  ++len_;
}

void SieveCache::remove(PageId id) {
  auto it = map_.find(frame_offset(id));
  if (it == map_.end()) return;
  uint32_t index = it->second;
  map_.erase(it);
  PageRef released = std::move(slots_[index].page);
  free_.push_back(index);
  --len_;
}

}  // namespace dz::storage
