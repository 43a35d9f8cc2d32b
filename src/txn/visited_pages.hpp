// The page-id sets of tree walks.
#pragma once

#include <cstdint>

#include "txn/dirty_pages.hpp"

namespace dz::txn {

// A bit per page id, kept as 64-bit words by block (id / 64).
class VisitedPages {
 public:
  // True when the id was new.
  bool insert(uint32_t id) {
    uint64_t& word = blocks_[id / 64];
    uint64_t bit = uint64_t{1} << (id % 64);
    bool fresh = (word & bit) == 0;
    word |= bit;
    return fresh;
  }

 private:
  absl::flat_hash_map<uint32_t, uint64_t, PageIdHash> blocks_;
};

// Inserts and answers true when the id was already present.
inline bool page_set_insert_seen(PageIdSet& set, uint32_t id) { return !set.insert(id).second; }

}  // namespace dz::txn
