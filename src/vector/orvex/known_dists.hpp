// The exact distances (or the coarse dots) from one point that an earlier
// search of it took, by position, looked up in an open-addressed table: a
// search made again from that point takes them from here instead of from
// the vectors. The table
// holds only the positions that search scored (a few thousand), not a slot
// per member of the cell, so keeping one per batch search costs the same at
// any cell size.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace dz::orvex {

class KnownDists {
 public:
  // Fills the table from `ids` and their distances `dists` (a position
  // listed twice keeps its first distance; both are the same bits).
  void assign(std::span<const uint32_t> ids, std::span<const float> dists) {
    const size_t want = std::bit_ceil(std::max<size_t>(16, ids.size() * 2));
    slots_.assign(want, kEmpty);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(want));
    for (size_t i = 0; i < ids.size(); ++i) {
      size_t s = slot_of(ids[i]);
      while (slots_[s] != kEmpty && key(slots_[s]) != ids[i]) s = (s + 1) & (slots_.size() - 1);
      if (slots_[s] == kEmpty) slots_[s] = pack(ids[i], dists[i]);
    }
  }
  // dist of position `id`, when the table holds it.
  bool find(uint32_t id, float& out) const {
    for (size_t s = slot_of(id);; s = (s + 1) & (slots_.size() - 1)) {
      const uint64_t v = slots_[s];
      if (v == kEmpty) return false;
      if (key(v) == id) {
        const uint32_t bits = static_cast<uint32_t>(v);
        std::memcpy(&out, &bits, sizeof out);
        return true;
      }
    }
  }

 private:
  // A slot packs (position + 1, distance bits); 0 is empty.
  static constexpr uint64_t kEmpty = 0;
  static uint64_t pack(uint32_t id, float d) {
    uint32_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return (static_cast<uint64_t>(id + 1) << 32) | bits;
  }
  static uint32_t key(uint64_t v) { return static_cast<uint32_t>(v >> 32) - 1; }
  size_t slot_of(uint32_t id) const { return static_cast<size_t>((uint64_t{id} * 0x9E3779B97F4A7C15ull) >> shift_); }

  std::vector<uint64_t> slots_;
  unsigned shift_ = 64;
};

}  // namespace dz::orvex
