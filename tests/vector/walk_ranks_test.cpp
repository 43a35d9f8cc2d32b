// The rank sets of the ranked walk against std::set: the nearest set rank
// above and below a point, across words, across summary words and at both
// ends, while ranks come and go, and after a reset to another size.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "vector/orvex/walk_ranks.hpp"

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

}  // namespace
}  // namespace dz::orvex
