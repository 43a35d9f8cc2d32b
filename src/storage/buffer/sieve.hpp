// A fixed-capacity cache of committed pages with SIEVE eviction: each slot
// has a visited bit set on every hit; on a miss with a full cache the hand
// sweeps the slots, clearing visited bits, and picks the first unvisited
// slot, which a page asked for less often does not take (sieve.cpp).
// New entries start visited. Not synchronised: the pool mutex guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/page/page.hpp"

namespace dz::storage {

class SieveCache {
 public:
  static SieveCache with_capacity(size_t capacity);
  SieveCache(SieveCache&&) noexcept;
  SieveCache& operator=(SieveCache&&) noexcept;
  ~SieveCache();

  // The cached page, marking it visited and counting the hit; null if not.
  PageRef get(PageId id);
  // `hits` further hits of a page its reader already holds, counted as
  // that many `get`s would count them (nothing when it is no longer cached).
  void count_hits(PageId id, uint32_t hits);
  // Caches the page unless cached already (the cached copy stays) or no slot
  // frees; one asked for less often than the victim stays until the next.
  void insert(PageId id, PageRef page);
  // Forgets the page if cached.
  void remove(PageId id);

  // Whether the id is cached, without marking it visited.
  bool contains(PageId id) const;
  size_t len() const { return len_; }
  size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    uint64_t key = 0;
    PageRef page;
    uint8_t visited = 0;
    uint8_t pinned = 0;  // exempt from eviction; nothing sets it today
  };
  // Frame offset -> slot, and the access counts (sieve.cpp): an open-
  // addressed map kept out of this header, which much of the tree includes.
  struct PageMap;
  explicit SieveCache(size_t capacity);

  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  std::unique_ptr<PageMap> map_;
  uint32_t clock_ = 0;  // accesses since the counts were last halved
  size_t hand_ = 0;
  size_t len_ = 0;
  size_t capacity_ = 0;
};

}  // namespace dz::storage
