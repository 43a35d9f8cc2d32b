// The reach against the ranked walk it stands in for, on small random
// graphs of a few neighbours per point (so that points are often left
// unseen, reached only through points keyed above the cut, or named only
// by points outside a clipped cell) with keys drawn from few or many
// values (ties at the cuts): whenever the reach tells the survivors, the
// walk tells the same ones and takes the same count of quick scores, and
// the reach is taken in a fair share of the cases and declined in others.
// Also the selection of the reach against a sorted copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vector/orvex/graph.hpp"
#include "vector/orvex/node_records.hpp"
#include "vector/orvex/quantize.hpp"
#include "vector/orvex/walk_counts.hpp"
#include "vector/orvex/walk_ranks.hpp"
#include "vector/orvex/walk_reach.hpp"
#include "random_graph.hpp"

namespace dz::orvex {
namespace {

TEST(WalkReach, AgreesWithTheRankedWalkWheneverItSettles) {
  std::mt19937_64 rng(20261220);
  ReachScratch reach;
  RankedWalk ranked;
  std::vector<uint32_t> by_reach, by_walk;
  size_t settled = 0, declined = 0;
  for (int round = 0; round < 600; ++round) {
    const size_t n = 40 + rng() % 400;
    const size_t degree = 1 + rng() % 12;
    const CsrGraph graph = random_graph(rng, n, degree);
    const NodeRecords records(graph, Sq8Codes::empty(4).value());
    // Half the rounds walk a cell of the middle ids, whose rows are clipped.
    const bool whole = round % 2 == 0;
    const uint32_t lo = whole ? 0 : static_cast<uint32_t>(n / 5);
    const size_t count = whole ? n : n - 2 * (n / 5);
    const uint32_t values = round % 3 == 0 ? 8 : 1u << 30;
    std::vector<uint32_t> keys(count);
    for (auto& key : keys) key = static_cast<uint32_t>(rng() % values);
    const uint32_t medoid = lo + static_cast<uint32_t>(rng() % count);
    const size_t cap = count - rng() % std::max<size_t>(1, count / 16);
    const size_t ef = 1 + rng() % cap;
    WalkCounts reach_counts, walk_counts;
    if (!survivors_by_reach(graph, records, keys.data(), lo, count, whole, medoid, cap, ef, reach, reach_counts,
                            by_reach)) {
      ++declined;
      EXPECT_EQ(reach_counts.quick_scores, 0u) << "round " << round;
      continue;
    }
    ++settled;
    ASSERT_TRUE(walk_ranked_cell(records, keys.data(), lo, count, whole, medoid, cap, ef, ranked, walk_counts, by_walk))
        << "round " << round;
    ASSERT_EQ(by_reach, by_walk) << "round " << round;
    EXPECT_EQ(reach_counts.quick_scores, walk_counts.quick_scores) << "round " << round;
    EXPECT_LE(reach_counts.expansions, walk_counts.expansions) << "round " << round;
  }
  EXPECT_GT(settled, 100u);
  EXPECT_GT(declined, 60u);
}

// The selection of the reach against a sorted copy: keys spread over the
// whole range, packed in a narrow one, all equal, and runs of repeats.
TEST(NthSmallestKey, MatchesASortedCopy) {
  std::mt19937_64 rng(20261219);
  std::vector<uint32_t> bucket;
  for (int round = 0; round < 40; ++round) {
    const size_t count = 1 + rng() % 20000;
    std::vector<uint32_t> keys(count);
    const int shape = round % 4;
    for (auto& key : keys) {
      key = shape == 0   ? static_cast<uint32_t>(rng())
            : shape == 1 ? 0x3F800000u + static_cast<uint32_t>(rng() % 5000)
            : shape == 2 ? 77u
                         : 1000u * static_cast<uint32_t>(rng() % 30);
    }
    std::vector<uint32_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    for (const size_t n : {size_t{1}, count, 1 + rng() % count, 1 + rng() % count}) {
      ASSERT_EQ(nth_smallest_key(keys.data(), count, n, bucket), sorted[n - 1]) << "round " << round << " n " << n;
    }
  }
}

}  // namespace
}  // namespace dz::orvex
