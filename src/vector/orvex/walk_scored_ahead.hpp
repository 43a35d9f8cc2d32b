// The ranked walk of a lone cell with its likely survivors scored exactly
// on the pool meanwhile. A walk as wide as a recall pool is one thread's
// chain of row loads (at 100,000 points more than half of the search), and
// the exact scores of its survivors, read from vectors all over the store,
// used to wait for it while the pool's other threads had nothing to do.
// Yet which points survive is mostly known before the walk: it keeps the
// ef best quick keys it reaches, and it reaches nearly all of the cell's ef
// best. So the members keyed at or below a cut near the ef-th best key
// (told from a sample of the keys) are scored exactly while the walk runs,
// and a survivor above it is scored once the walk is done. A score
// depends on its point alone, so every survivor's key is the one scoring
// the survivors after the walk gives, whichever thread took it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace dz {
class ThreadPool;
}

namespace dz::orvex {

class NodeRecords;
struct RankedWalk;
struct WalkCounts;

// Turns each of the n entries of `keys`, a point's id on entry, into that
// point's candidate key (its exact score's order key above the id). Called
// on several threads at once, for disjoint entries.
using ExactKeys = std::function<void(uint64_t* keys, size_t n)>;

// The working memory of the calling thread's walks scored ahead.
struct AheadScratch {
  std::vector<uint64_t> ahead;    // per stretch of members, the ids it scores ahead, ascending, then their keys
  std::vector<size_t> picked;     // per stretch, how many
  std::vector<uint32_t> sample;   // the keys the cut is estimated from
  std::vector<uint32_t> missing;  // positions of the survivors scored after the walk
  std::vector<uint64_t> late;     // their ids, then their keys
};

// walk_ranked_cell (same arguments, same survivors and counts) run as one
// index of a job on `pool`, whose other indices score exactly the cell's
// points keyed at or below that cut, a stretch of members each. When the
// walk tells its survivors, writes them to `survivors`, ascending, and
// their candidate keys to `survivor_keys` (the i-th survivor's at i) and
// returns true; else returns false, with the walk's work left in `counts`
// as walk_ranked_cell leaves it.
bool walk_ranked_cell_scored_ahead(ThreadPool& pool, const ExactKeys& exact_keys, const NodeRecords& records,
                                   const uint32_t* keys, uint32_t lo, size_t count, bool whole_index, uint32_t medoid,
                                   size_t cap, size_t ef, RankedWalk& w, AheadScratch& scratch, WalkCounts& counts,
                                   std::vector<uint32_t>& survivors, std::vector<uint64_t>& survivor_keys);

}  // namespace dz::orvex
