// The graph route's answers on seeded indexes above the exact threshold,
// recorded: every hit's row id and distance bits, in order, for several k and
// widths, with a filter that admits one cell and with none, on data holding
// duplicate vectors (ties). Any change to the walk's visit order, its beam
// admissions or its tie order changes a checksum here.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "vector/ann.hpp"
#include "ann_fixture.hpp"

namespace dz::vector {
namespace {

// 24,000 points of `dim` components around 12 centres; an eighth of the
// points sit in region 1 and the rest in region 0, so the filter on region 0
// admits one cell of 21,000-odd points, above the exact threshold. Every
// 37th point repeats an earlier point's vector.
AnnIndex build_index(uint8_t metric, size_t dim, uint64_t seed) {
  constexpr size_t kPoints = 24000;
  std::vector<AnnBuildRow> rows = testing::clustered_rows_with_repeats(
      kPoints, dim, 12, 4.0f, 37, seed, [](size_t i, std::mt19937_64& rng, AnnBuildRow& row) {
        row.row_id = 1000 + 3 * i;
        row.attributes = {rng() % 8 == 0 ? 1u : 0u, 0u};
      });
  return AnnIndex::build(std::move(rows), 2, metric, static_cast<uint16_t>(dim)).value();
}

uint64_t checksum(const std::vector<AnnHit>& hits) {
  uint64_t sum = 1469598103934665603ull;  // FNV-1a over ids and distance bits
  for (const AnnHit& h : hits) {
    for (uint64_t w : {h.row_id, uint64_t{std::bit_cast<uint32_t>(h.distance)}}) {
      sum ^= w;
      sum *= 1099511628211ull;
    }
  }
  return sum;
}

struct Golden {
  size_t k, width;
  bool filtered;
  size_t hits;
  uint64_t sum;
};

void expect_golden(const AnnIndex& ix, uint64_t query_seed, std::span<const Golden> cases) {
  std::mt19937_64 rng(query_seed);
  std::normal_distribution<float> g(0.0f, 3.0f);
  std::vector<std::vector<float>> queries(3, std::vector<float>(ix.dim()));
  for (auto& q : queries) {
    for (auto& x : q) x = g(rng);
  }
  const FilterTerm region0{0, {0}};
  for (const Golden& c : cases) {
    std::vector<AnnHit> all;
    for (const auto& q : queries) {
      AnnRoute route = AnnRoute::Exact;
      auto hits = ix.search(q, c.k, c.width, c.filtered ? std::span(&region0, 1) : std::span<const FilterTerm>(),
                            &route)
                      .value();
      EXPECT_EQ(route, AnnRoute::Graph) << "k " << c.k << " width " << c.width;
      all.insert(all.end(), hits.begin(), hits.end());
    }
    EXPECT_EQ(all.size(), c.hits) << "k " << c.k << " width " << c.width << " filtered " << c.filtered;
    EXPECT_EQ(checksum(all), c.sum) << "k " << c.k << " width " << c.width << " filtered " << c.filtered;
  }
}

TEST(GraphSearchGolden, CosineHitsAreBitForBitAsRecorded) {
  const AnnIndex ix = build_index(orvex::kMetricCosine, 10, 20261217);
  const Golden cases[] = {
      {1, 10, false, 3, 0xca2e8828ad20dd81ull},
      {10, 128, false, 30, 0x27af5c32ed61f1daull},
      {10, 128, true, 30, 0x1a3333484b6c13ccull},
      {100, 400, true, 300, 0x5ad6fe0143305009ull},
      {500, 2000, false, 1500, 0x6000659b0e35d424ull},
      {4096, 16384, false, 12288, 0x7a6e129a98f7b9d1ull},
      {4096, 16384, true, 12288, 0x4aaecd6e602c2bf5ull},
  };
  expect_golden(ix, 5, cases);
}

TEST(GraphSearchGolden, L2HitsAreBitForBitAsRecorded) {
  const AnnIndex ix = build_index(orvex::kMetricL2, 8, 20261218);
  const Golden cases[] = {
      {1, 10, true, 3, 0xf2b2901d154b962aull},
      {10, 128, false, 30, 0x989f0f23ed4ed41dull},
      {100, 400, false, 300, 0xe91b3472dbc35555ull},
      {500, 2000, true, 1500, 0x26b3e060b458d151ull},
      {2048, 8192, false, 6144, 0x43d7513a5625b8caull},
  };
  expect_golden(ix, 6, cases);
}

}  // namespace
}  // namespace dz::vector
