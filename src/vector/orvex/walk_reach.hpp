// The survivors of a lone cell scored whole up front, told without the
// walk when what the walk must reach settles them. A walk as wide as a
// recall pool holds nearly its whole cell in its beam: at 100,000 points
// it expands almost every point, one row at a time in key order, each row
// a miss the next expansion waits on. Yet its survivors follow from facts
// that need no order:
//  - a full beam of `cap` distinct points has a worst key no smaller than
//    the cap-th smallest key K, and its worst key only falls, so every
//    point keyed below K that the walk sees is admitted and, since the walk
//    stops only at a waiting key above the beam's worst, expanded (a beam
//    that never fills admits and expands every point seen);
//  - so the walk expands at least the entry point (its first expansion,
//    before the beam can be full) and every point reached from it through
//    points keyed below K, whatever its order;
//  - when those reached points include the ef best keys (no other point
//    keyed like the ef-th best) and ef < cap, each of those is admitted and
//    never evicted (only the largest rank of a full beam is), so they are
//    exactly the beam's ef best;
//  - when their rows name every other point of the cell, the walk sees the
//    whole cell, so its count of points scored is the cell's.
// Reaching those points is a breadth-first pass whose next rows are known
// many steps ahead, so their loads overlap instead of waiting one by one;
// it stops once every point is seen, and a level wider than what is left
// to see asks the few points left which points name them instead of
// reading the level's rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dz::orvex {

struct CsrGraph;
class NodeRecords;
struct WalkCounts;

// The working memory of the calling thread's reach passes.
struct ReachScratch {
  std::vector<uint64_t> seen, below;  // one bit per member: seen, keyed below the cut
  std::vector<uint64_t> named;        // per stretch of a level, one bit per member its rows name
  std::vector<uint64_t> level_bits;   // one bit per member of the level
  std::vector<uint32_t> level;       // one level's member indices, ascending
  std::vector<uint32_t> bucket;      // keys of one histogram bucket
};

// The n-th smallest of keys[0..count) (1 <= n <= count).
uint32_t nth_smallest_key(const uint32_t* keys, size_t count, size_t n, std::vector<uint32_t>& bucket);

// For the cell of `count` consecutive ids from `lo`, whose quick keys are
// keys[0..count), walked from `medoid` with a beam of `cap` and `ef` kept:
// when the reach settles the walk's survivors, writes their ids to
// `survivors`, ascending, adds the points scored and rows read to `counts`
// and returns true; else returns false and leaves `counts` alone.
// `whole_index`: the cell holds every point, so rows need no clipping.
bool survivors_by_reach(const CsrGraph& graph, const NodeRecords& records, const uint32_t* keys, uint32_t lo,
                        size_t count, bool whole_index, uint32_t medoid, size_t cap, size_t ef, ReachScratch& w,
                        WalkCounts& counts, std::vector<uint32_t>& survivors);

}  // namespace dz::orvex
