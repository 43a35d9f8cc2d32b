// The stored digests of committed pages, remembered by page id for the
// writer. Only this process writes the file (it holds the file lock), and
// every page write is published by a commit, so an entry stays the digest
// of that page id's committed version as long as each commit records the
// pages it wrote. Commits then find the digests of the clean siblings on
// their paths here instead of loading (and decrypting) every sibling page
// again once the buffer pool has evicted it.
//
// Used only by the thread holding the writer role.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "storage/page_id.hpp"

namespace dz::txn {

class CleanDigests {
 public:
  using Digest = std::array<uint8_t, 28>;

  // About 8 MiB of entries: the pages of a 2 GiB file.
  static constexpr size_t kMaxEntries = size_t{1} << 18;

  std::optional<Digest> find(storage::PageId id) const {
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // A digest read from a verified committed page: kept while there is room.
  void note_read(storage::PageId id, const Digest& digest) {
    if (map_.size() < kMaxEntries) map_.insert_or_assign(id, digest);
  }

  // A page a published commit wrote: its entry must never outlive it, so a
  // present entry is replaced even when the map is full.
  void note_written(storage::PageId id, const Digest& digest) {
    auto it = map_.find(id);
    if (it != map_.end()) {
      it->second = digest;
    } else if (map_.size() < kMaxEntries) {
      map_.emplace(id, digest);
    }
  }

 private:
  absl::flat_hash_map<storage::PageId, Digest> map_;
};

}  // namespace dz::txn
