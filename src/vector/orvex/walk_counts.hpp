// The scores the calling thread's last graph search computed, so that tests
// can bound a search's work: every point's quick score taken at most once
// per walk, and an exact score only for each survivor the walk hands to the
// final ranking.
#pragma once

#include <cstdint>

namespace dz::orvex {

struct WalkCounts {
  uint64_t quick_scores = 0;  // SQ8 (or, under inner product, exact) keys the walk ordered by
  uint64_t exact_scores = 0;  // exact scores of the survivors ranked at the end
};

// The counts of this thread's last `graph_search` (zero before any).
WalkCounts last_walk_counts();

}  // namespace dz::orvex
