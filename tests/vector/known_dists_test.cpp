// The table of distances a batch search keeps for its search made again:
// every kept position answers with the distance it was kept with (the first
// where it was kept twice), every other position with nothing, against a
// map on seeded random lists of many sizes, crowded and sparse positions.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "vector/orvex/known_dists.hpp"

namespace dz::orvex {
namespace {

TEST(KnownDists, AnswersExactlyTheKeptPositions) {
  std::mt19937_64 rng(20261217);
  KnownDists table;
  for (int round = 0; round < 300; ++round) {
    const size_t count = rng() % 3000;
    // Positions from a narrow range repeat often; from a wide one, rarely.
    const uint32_t range = round % 2 == 0 ? 64 + static_cast<uint32_t>(rng() % 512) : 0xFFFFFFFEu;
    std::vector<uint32_t> ids(count);
    std::vector<float> dists(count);
    std::map<uint32_t, float> first;
    for (size_t i = 0; i < count; ++i) {
      ids[i] = static_cast<uint32_t>(rng() % range);
      uint32_t bits = static_cast<uint32_t>(rng());
      std::memcpy(&dists[i], &bits, sizeof bits);  // any bits, NaNs included
      first.emplace(ids[i], dists[i]);
    }
    table.assign(ids, dists);  // reused: nothing of the last round may stay
    for (const auto& [id, d] : first) {
      float got = 0;
      ASSERT_TRUE(table.find(id, got)) << round << " " << id;
      EXPECT_EQ(std::memcmp(&got, &d, sizeof d), 0) << round << " " << id;
    }
    for (int probe = 0; probe < 200; ++probe) {
      const uint32_t id = probe == 0 ? 0xFFFFFFFEu : static_cast<uint32_t>(rng() % range);
      float got = 0;
      EXPECT_EQ(table.find(id, got), first.count(id) == 1) << round << " " << id;
    }
  }
}

}  // namespace
}  // namespace dz::orvex
