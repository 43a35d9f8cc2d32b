// The work of the calling thread's last graph search, so that tests can
// bound it: every point's quick score taken at most once per walk (a walk
// that will reach most of its cell takes them from the whole cell scored up
// front), an exact score only for each survivor the walk hands to the final
// ranking, and one row read per point expanded.
#pragma once

#include <cstdint>

namespace dz::orvex {

struct WalkCounts {
  uint64_t quick_scores = 0;     // SQ8 (or, under inner product, exact) keys the walk ordered by
  uint64_t exact_scores = 0;     // exact scores of the survivors ranked at the end
  uint64_t expansions = 0;       // points whose rows the walk read
  uint64_t up_front_scores = 0;  // quick keys of cells scored whole before their walk
  uint64_t reach_settled = 0;    // lone cells whose survivors their reach told, unwalked
};

// The counts of this thread's last `graph_search` (zero before any).
WalkCounts last_walk_counts();

}  // namespace dz::orvex
