// Hits made as they are read against the search that makes them all: the
// same hits (row ids, distance bits), count and route, whatever is read and
// in whatever order, on seeded sets with repeated points under every metric,
// through each route (exact ranking split in stretches, the exact heap, the
// binary codes, the graph), with and without an owner kept alive for the
// pool; and reading the first hits makes about as many, not all of them.
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "base/thread_pool.hpp"
#include "vector/ann.hpp"
#include "vector/ann_ranked_hits.hpp"
#include "ann_fixture.hpp"

namespace dz::vector {
namespace {

// `n` points of `dim` components around 9 centres, every 23rd a repeat of
// an earlier one (ties); attribute 0 puts a tenth of them in region 1.
std::shared_ptr<const AnnIndex> build_index(uint8_t metric, size_t n, size_t dim, uint64_t seed) {
  std::vector<AnnBuildRow> rows =
      testing::clustered_rows_with_repeats(n, dim, 9, 3.0f, 23, seed, [](size_t i, std::mt19937_64& rng, AnnBuildRow& row) {
        row.row_id = 7 + 5 * i;
        row.attributes = {rng() % 10 == 0 ? 1u : 0u};
      });
  return std::make_shared<const AnnIndex>(AnnIndex::build(std::move(rows), 1, metric, static_cast<uint16_t>(dim)).value());
}

void expect_same_hit(const AnnHit& got, const AnnHit& want, size_t i) {
  ASSERT_EQ(got.row_id, want.row_id) << "hit " << i;
  ASSERT_EQ(std::bit_cast<uint32_t>(got.distance), std::bit_cast<uint32_t>(want.distance)) << "hit " << i;
}

struct Case {
  size_t k, width;
  bool filtered;
  // Under cosine, whether the exact ranking's stretches are merged as the
  // hits are read (other routes make their hits at once).
  bool merged;
};

void expect_ranked_equals_search(const AnnIndex& ix, std::mt19937_64& rng, std::span<const Case> cases) {
  const bool cosine = ix.metric() == orvex::kMetricCosine;
  std::normal_distribution<float> g(0.0f, 3.0f);
  const orvex::FilterTerm region1{0, {1}};
  for (const Case& c : cases) {
    std::vector<float> q(ix.dim());
    for (float& x : q) x = g(rng);
    const std::span<const orvex::FilterTerm> filter =
        c.filtered ? std::span(&region1, 1) : std::span<const orvex::FilterTerm>();
    AnnRoute want_route = AnnRoute::Exact, got_route = AnnRoute::Exact;
    const std::vector<AnnHit> want = ix.search(q, c.k, c.width, filter, &want_route).value();
    AnnRankedHits got = search_ranked(ix, q, c.k, c.width, filter, &got_route).value();
    SCOPED_TRACE(::testing::Message() << "k " << c.k << " width " << c.width << " filtered " << c.filtered);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got_route, want_route);
    if (want.empty()) continue;
    // A few hits first, then one far ahead, then every hit in order.
    const size_t few = std::min<size_t>(5, want.size());
    for (size_t i = 0; i < few; ++i) expect_same_hit(got.at(i), want[i], i);
    if (cosine && c.merged) EXPECT_LE(got.made(), few + 64);
    const size_t far = want.size() * 2 / 3;
    expect_same_hit(got.at(far), want[far], far);
    if (cosine && c.merged) EXPECT_LE(got.made(), std::max(far + 1, few + 64) + 64);
    for (size_t i = 0; i < want.size(); ++i) expect_same_hit(got.at(i), want[i], i);
    const std::vector<AnnHit> rest = std::move(got).all();
    ASSERT_EQ(rest.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) expect_same_hit(rest[i], want[i], i);
  }
}

// 9,000 points: unfiltered, a k of half the points or more ranks every
// point exactly in five stretches merged as read; region 1 (about 900
// points) is ranked by the exact heap or the binary codes; a small k with a
// narrow breadth walks the graph.
const Case kCases[] = {
    {8192, 16384, false, true}, {4500, 16384, false, true}, {9000, 9000, false, true},
    {1, 16384, false, false},   {300, 1200, false, false},  {10, 64, false, false},
    {2000, 8000, true, false},  {50, 200, true, false},     {0, 64, false, false},
};

TEST(AnnRankedHits, HitsMadeAsReadAreTheSearchsHits) {
  for (const uint8_t metric : {orvex::kMetricCosine, orvex::kMetricL2, orvex::kMetricInnerProduct}) {
    SCOPED_TRACE(::testing::Message() << "metric " << int(metric));
    const std::shared_ptr<const AnnIndex> ix = build_index(metric, 9000, 12, 20261218 + metric);
    std::mt19937_64 rng(7 + metric);
    expect_ranked_equals_search(*ix, rng, kCases);
    // With an owner kept alive the stretches are scored on the road whose
    // caller takes over late ones: the keys it merges are the same.
    const ThreadPool::KeepAlive keep(ix);
    expect_ranked_equals_search(*ix, rng, kCases);
  }
}

}  // namespace
}  // namespace dz::vector
