// The walk of one cell whose every point has its quick key already (a walk
// as wide as a recall pool scores its cell whole up front). The points are
// ranked once by (key, id); the beam and the waiting list are then sets of
// ranks held as bits, so that taking the best waiting point, admitting a
// point and evicting the beam's worst cost a few word operations instead of
// a sift through a heap of tens of thousands of entries. The walk is the
// heap walk step for step: both take the smallest waiting (key, id) first,
// admit a point to a full beam only below the worst key and evict the
// largest (key, id), and stop when the best waiting key is above a full
// beam's worst.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dz::orvex {

class NodeRecords;
struct WalkCounts;

// A set of ranks in [0, n) as bits, with one summary bit per word telling
// whether the word holds any, so that the nearest set rank above or below a
// point is found within a few words even where the set is sparse.
class RankBits {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Empties the set and sizes it for ranks below n.
  void reset(size_t n);
  void set(uint32_t r) {
    words_[r >> 6] |= uint64_t{1} << (r & 63);
    summary_[r >> 12] |= uint64_t{1} << ((r >> 6) & 63);
  }
  void clear(uint32_t r) {
    uint64_t& w = words_[r >> 6];
    w &= ~(uint64_t{1} << (r & 63));
    if (w == 0) summary_[r >> 12] &= ~(uint64_t{1} << ((r >> 6) & 63));
  }
  // The smallest set rank at or above r, kNone when there is none.
  uint32_t next(uint32_t r) const;
  // The largest set rank at or below r, kNone when there is none.
  uint32_t prev(uint32_t r) const;

 private:
  std::vector<uint64_t> words_, summary_;
  size_t word_count_ = 0, summary_count_ = 0;
};

// The working memory of the calling thread's ranked walks.
struct RankedWalk {
  std::vector<uint64_t> by_rank, spare;  // (key, id) packed, ascending
  std::vector<uint32_t> rank_of;         // member index to rank
  std::vector<uint64_t> seen;            // one bit per member
  std::vector<uint32_t> fresh;           // one expansion's new neighbours
  RankBits waiting, beam;
};

// w.by_rank = (keys[i], lo + i) for each of the `count` members (at least
// one), ascending, and w.rank_of its inverse.
void rank_members(const uint32_t* keys, uint32_t lo, size_t count, RankedWalk& w);

// Walks the cell of `count` consecutive ids from `lo`, whose quick keys are
// keys[0..count), from `medoid`, with a beam of `cap`, adding its work to
// `counts`. Writes the ids of the beam's `ef` best to `survivors`, ascending,
// and returns true; returns false when points keyed like the ef-th best are
// left out, as then which of them the heap walk keeps depends on the order
// its heaps store them in, and the caller walks with the heaps instead (and
// at once, unwalked, when the cell's own ef-th best key is shared).
// `whole_index`: the cell holds every point, so rows need no clipping.
bool walk_ranked_cell(const NodeRecords& records, const uint32_t* keys, uint32_t lo, size_t count, bool whole_index,
                      uint32_t medoid, size_t cap, size_t ef, RankedWalk& w, WalkCounts& counts,
                      std::vector<uint32_t>& survivors);

}  // namespace dz::orvex
