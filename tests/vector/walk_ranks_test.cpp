// The rank sets of the ranked walk against std::set: the nearest set rank
// above and below a point, across words, across summary words and at both
// ends, while ranks come and go, and after a reset to another size. The
// ranking of a cell's members against a sorted copy. And a cell whose own
// ef-th best key is shared goes to the heap walk unwalked.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

#include "vector/orvex/graph.hpp"
#include "vector/orvex/node_records.hpp"
#include "vector/orvex/quantize.hpp"
#include "vector/orvex/walk_counts.hpp"
#include "vector/orvex/walk_lists.hpp"
#include "vector/orvex/walk_ranks.hpp"
#include "random_graph.hpp"

namespace dz::orvex {
namespace {

uint32_t next_in(const std::set<uint32_t>& s, uint32_t r) {
  auto it = s.lower_bound(r);
  return it == s.end() ? RankBits::kNone : *it;
}

uint32_t prev_in(const std::set<uint32_t>& s, uint32_t r) {
  auto it = s.upper_bound(r);
  return it == s.begin() ? RankBits::kNone : *std::prev(it);
}

TEST(RankBits, NearestSetRanksMatchAnOrderedSet) {
  std::mt19937_64 rng(20261217);
  RankBits bits;
  // Sizes around word and summary-word edges; sparse and dense phases.
  for (const size_t n : {1, 63, 64, 65, 4095, 4096, 4097, 70000, 300001, 5000}) {
    bits.reset(n);
    std::set<uint32_t> want;
    for (int phase = 0; phase < 4; ++phase) {
      const bool dense = phase % 2 == 1;
      const size_t steps = std::min<size_t>(4 * n, 40000);
      for (size_t i = 0; i < steps; ++i) {
        // Clustered ranks leave long empty stretches between clusters.
        const uint32_t r = dense ? static_cast<uint32_t>(rng() % n)
                                 : static_cast<uint32_t>((rng() % 8) * (n / 8) + rng() % std::max<size_t>(1, n / 64)) %
                                       static_cast<uint32_t>(n);
        if (rng() % 3 == 0) {
          bits.clear(r);
          want.erase(r);
        } else {
          bits.set(r);
          want.insert(r);
        }
        const uint32_t q = static_cast<uint32_t>(rng() % n);
        ASSERT_EQ(bits.next(q), next_in(want, q)) << "n " << n << " q " << q;
        ASSERT_EQ(bits.prev(q), prev_in(want, q)) << "n " << n << " q " << q;
      }
      ASSERT_EQ(bits.next(0), next_in(want, 0)) << "n " << n;
      ASSERT_EQ(bits.prev(static_cast<uint32_t>(n - 1)), prev_in(want, static_cast<uint32_t>(n - 1))) << "n " << n;
      // Past the end there is nothing above.
      ASSERT_EQ(bits.next(static_cast<uint32_t>((n + 63) / 64 * 64)), RankBits::kNone) << "n " << n;
      if (phase == 1) {
        for (uint32_t r : want) bits.clear(r);
        want.clear();
        ASSERT_EQ(bits.next(0), RankBits::kNone) << "n " << n;
        ASSERT_EQ(bits.prev(static_cast<uint32_t>(n - 1)), RankBits::kNone) << "n " << n;
      }
    }
  }
}

// The ranking of a cell's members against a sorted copy of their (key, id)
// pairs, kept in the same buffers from round to round as a walk keeps them:
// keys spread over the whole range (every byte sorted), packed in a narrow
// one, straddling a power of two as the keys of a large cell do (their top
// bytes differ, their distances above the least do not), all equal, and a
// few repeated values; cells of one member up to several thousand.
TEST(RankedWalk, RanksMatchASortedCopy) {
  std::mt19937_64 rng(20261223);
  struct Spread {
    uint32_t base, width;
  };
  const Spread spreads[] = {{0, UINT32_MAX}, {0x12345678, 1000}, {0xC0000000 - (1u << 22), 1u << 23},
                            {0xC0000000, 0}, {7, 5}, {UINT32_MAX - 300, 300}};
  RankedWalk w;
  for (int round = 0; round < 120; ++round) {
    const Spread& spread = spreads[round % std::size(spreads)];
    const size_t count = round < 12 ? 1 + round : 1 + rng() % 6000;
    const uint32_t lo = static_cast<uint32_t>(rng() % 100000);
    std::vector<uint32_t> keys(count);
    for (auto& key : keys) key = spread.base + static_cast<uint32_t>(rng() % (uint64_t{spread.width} + 1));
    std::vector<uint64_t> want(count);
    for (size_t i = 0; i < count; ++i) want[i] = packed(keys[i], lo + static_cast<uint32_t>(i));
    std::sort(want.begin(), want.end());
    rank_members(keys.data(), lo, count, w);
    ASSERT_TRUE(std::equal(want.begin(), want.end(), w.by_rank.begin())) << "round " << round;
    for (size_t r = 0; r < count; ++r) ASSERT_EQ(w.rank_of[id_of(want[r]) - lo], r) << "round " << round;
  }
}

// Random rows over a cell of random keys, some rounds with the point after
// the ef-th best keyed like it: those are declined before any row is read
// (their answer is the heap walk's), and the rest are walked as before.
TEST(RankedWalk, ASharedEfThBestKeyIsDeclinedUnwalked) {
  std::mt19937_64 rng(20261221);
  RankedWalk ranked;
  std::vector<uint32_t> survivors;
  size_t declined = 0, walked = 0;
  for (int round = 0; round < 200; ++round) {
    const size_t n = 40 + rng() % 400;
    const CsrGraph graph = random_graph(rng, n, 8);
    const NodeRecords records(graph, Sq8Codes::empty(4).value());
    std::vector<uint32_t> keys(n);
    for (auto& key : keys) key = static_cast<uint32_t>(rng() % (1u << 30));
    const size_t cap = 1 + rng() % n;
    const size_t ef = 1 + rng() % std::min(cap, n - 1);
    const bool shared = round % 2 == 0;
    if (shared) {
      std::vector<uint32_t> order(n);
      std::iota(order.begin(), order.end(), 0u);
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
      keys[order[ef]] = keys[order[ef - 1]];
    }
    const uint32_t medoid = static_cast<uint32_t>(rng() % n);
    WalkCounts counts;
    const bool answered = walk_ranked_cell(records, keys.data(), 0, n, true, medoid, cap, ef, ranked, counts, survivors);
    if (shared) {
      ++declined;
      EXPECT_FALSE(answered) << "round " << round;
      EXPECT_EQ(counts.expansions, 0u) << "round " << round;
      EXPECT_EQ(counts.quick_scores, 0u) << "round " << round;
    } else {
      walked += answered ? 1 : 0;
      EXPECT_GT(counts.expansions, 0u) << "round " << round;
    }
  }
  EXPECT_EQ(declined, 100u);
  EXPECT_GT(walked, 50u);
}

}  // namespace
}  // namespace dz::orvex
