// The walk scored ahead against the plain ranked walk followed by scoring
// its survivors, on small random graphs (sparse rows leave some of the ef
// best unreached, so other points survive and are scored after the walk),
// with keys drawn from few or many values (ties at the cut, which the walk
// declines), whole and clipped cells of one stretch of members up to
// dozens, and pools of 1, 2 and 8 threads: the same answer, survivors,
// counts and survivor keys.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "base/thread_pool.hpp"
#include "vector/orvex/graph.hpp"
#include "vector/orvex/node_records.hpp"
#include "vector/orvex/quantize.hpp"
#include "vector/orvex/walk_counts.hpp"
#include "vector/orvex/walk_ranks.hpp"
#include "vector/orvex/walk_scored_ahead.hpp"
#include "random_graph.hpp"

namespace dz::orvex {
namespace {

// A stand-in for a point's exact key: any fixed function of the id, its
// low half the id as a candidate key's is, with repeats among the scores.
uint64_t fake_key(uint32_t id) { return uint64_t{(id * 2654435761u) % 1000u} << 32 | id; }

TEST(WalkScoredAhead, MatchesTheRankedWalkScoredAfter) {
  std::mt19937_64 rng(20261218);
  ThreadPool pools[] = {ThreadPool(1), ThreadPool(2), ThreadPool(8)};
  RankedWalk ranked, plain;
  AheadScratch scratch;
  std::vector<uint32_t> got, want;
  std::vector<uint64_t> got_keys;
  size_t walked = 0, declined = 0, scored_late = 0;
  for (int round = 0; round < 300; ++round) {
    // Every tenth round a cell of many stretches.
    const size_t n = round % 10 == 9 ? 20000 + rng() % 30000 : 40 + rng() % 6000;
    const CsrGraph graph = random_graph(rng, n, 1 + rng() % 10);
    const NodeRecords records(graph, Sq8Codes::empty(4).value());
    const bool whole = round % 2 == 0;
    const uint32_t lo = whole ? 0 : static_cast<uint32_t>(n / 5);
    const size_t count = whole ? n : n - 2 * (n / 5);
    const uint32_t values = round % 4 == 0 ? 16 : 1u << 30;
    std::vector<uint32_t> keys(count);
    for (auto& key : keys) key = static_cast<uint32_t>(rng() % values);
    const uint32_t medoid = lo + static_cast<uint32_t>(rng() % count);
    const size_t cap = 1 + rng() % count;
    const size_t ef = round % 25 == 0 ? 0 : 1 + rng() % (cap + 2);
    WalkCounts want_counts;
    const bool answered =
        walk_ranked_cell(records, keys.data(), lo, count, whole, medoid, cap, ef, plain, want_counts, want);
    ThreadPool& pool = pools[round % 3];
    std::atomic<size_t> scored{0};
    const ExactKeys exact_keys = [&](uint64_t* k, size_t m) {
      scored += m;
      for (size_t i = 0; i < m; ++i) k[i] = fake_key(static_cast<uint32_t>(k[i]));
    };
    WalkCounts got_counts;
    ASSERT_EQ(walk_ranked_cell_scored_ahead(pool, exact_keys, records, keys.data(), lo, count, whole, medoid, cap, ef,
                                            ranked, scratch, got_counts, got, got_keys),
              answered)
        << "round " << round;
    EXPECT_EQ(got_counts.quick_scores, want_counts.quick_scores) << "round " << round;
    EXPECT_EQ(got_counts.expansions, want_counts.expansions) << "round " << round;
    if (!answered) {
      ++declined;
      // On one thread the walk comes first, and nothing is scored after it declines.
      if (&pool == &pools[0]) {
        EXPECT_EQ(scored.load(), 0u) << "round " << round;
      }
      continue;
    }
    ++walked;
    ASSERT_EQ(got, want) << "round " << round;
    ASSERT_EQ(got_keys.size(), want.size()) << "round " << round;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got_keys[i], fake_key(want[i])) << "round " << round;
    // About the ef best scored ahead, and the survivors left out once after.
    EXPECT_LE(scratch.late.size(), want.size()) << "round " << round;
    EXPECT_LE(scored.load(), count + scratch.late.size()) << "round " << round;
    scored_late += scratch.late.empty() ? 0 : 1;
  }
  EXPECT_GT(walked, 100u);
  EXPECT_GT(declined, 20u);
  EXPECT_GT(scored_late, 20u);
}

}  // namespace
}  // namespace dz::orvex
