// The children of committed branch pages and their digests, remembered by
// the branch's page id for the writer. A commit that copies a branch takes
// the digests of the copy's unchanged children from the entry of the
// branch it copied, matched by page id, instead of looking each child up:
// a branch over leaves has hundreds of children and a small commit changes
// one or two of them.
//
// An entry holds for the committed version of its page id. A page id's
// bytes never change while a commit can reach it, and every commit drops
// the entries of the pages it wrote or freed before it adds those of the
// branches it digested; so a child that keeps in a copy the id it had in
// the committed branch keeps the digest the entry gives, unless the
// transaction wrote a page under that id, which the walk rules out first.
//
// Used only by the thread holding the writer role.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "txn/dirty_pages.hpp"

namespace dz::txn {

// The committed branch each of a transaction's branch copies was made from.
using BranchOrigins = absl::flat_hash_map<uint32_t, uint32_t, PageIdHash>;

// A branch's children in order and their 28-byte digests, side by side.
struct BranchChildren {
  std::vector<uint32_t> ids;
  std::vector<uint8_t> digests;

  // The digest of `child` when it is the child found at `next` or a few
  // places after it (a copy replaces, adds or drops a few children and
  // keeps the order of the rest); moves `next` past it. Null otherwise.
  const uint8_t* find_from(uint32_t child, size_t& next) const {
    constexpr size_t kLookAhead = 4;
    const size_t end = std::min(ids.size(), next + kLookAhead);
    for (size_t k = next; k < end; ++k) {
      if (ids[k] == child) {
        next = k + 1;
        return digests.data() + 28 * k;
      }
    }
    return nullptr;
  }
};

// A superset of the pages a commit writes, tested per child in one load:
// a hit sends the child down the full walk.
class WrittenPages {
 public:
  void add(uint32_t id) { bits_[slot(id) / 64] |= uint64_t{1} << (slot(id) % 64); }
  bool may_hold(uint32_t id) const { return (bits_[slot(id) / 64] >> (slot(id) % 64)) & 1; }

 private:
  static size_t slot(uint32_t id) { return (uint64_t{id} * 0x9E3779B97F4A7C15ull) >> 52; }
  std::array<uint64_t, 64> bits_{};
};

class BranchDigests {
 public:
  // About 16 MiB of children: a few hundred full branches, the upper
  // levels of every tree a writer keeps changing.
  static constexpr size_t kMaxBytes = size_t{16} << 20;

  const BranchChildren* find(uint32_t id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
  }

  // A published commit: the pages it wrote or freed lose their entries,
  // then the branches it digested (pages it wrote) take theirs while there
  // is room.
  void publish(std::span<const uint32_t> written, std::span<const uint32_t> freed,
               std::vector<std::pair<uint32_t, BranchChildren>> digested);

  size_t size() const { return map_.size(); }

 private:
  void erase(uint32_t id);

  absl::flat_hash_map<uint32_t, BranchChildren, PageIdHash> map_;
  size_t bytes_ = 0;
};

}  // namespace dz::txn
