// Search against a brute-force oracle: every query on an exact route returns
// exactly the oracle's hits (row ids, distance bits, order); graph routes
// return the right number of passing hits in hit order with good recall.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "ann_fixture.hpp"
#include "vector/orvex/construct.hpp"
#include "vector/orvex/search.hpp"

namespace dz::vector {
namespace {

using testing::Dataset;
using testing::make_dataset;
using testing::oracle_search;

std::vector<orvex::FilterTerm> random_filter(std::mt19937_64& rng, size_t attrs, uint32_t card) {
  std::vector<orvex::FilterTerm> f;
  if (attrs == 0) return f;
  size_t terms = rng() % 4;
  for (size_t t = 0; t < terms; ++t) {
    orvex::FilterTerm term;
    term.attribute = rng() % attrs;
    size_t values = rng() % 3;  // 0 values: passes nothing
    for (size_t v = 0; v < values; ++v) term.values.push_back(uint32_t(rng() % (card + 1)));
    f.push_back(term);
  }
  return orvex::orvex_normalize_filter(std::move(f));
}

std::vector<float> random_query(std::mt19937_64& rng, const Dataset& d) {
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> q = d.vectors[rng() % d.size()];
  for (auto& x : q) x += noise(rng);
  return q;
}

void expect_hits_equal(const std::vector<AnnHit>& got, const std::vector<AnnHit>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].row_id, want[i].row_id) << what << " at " << i;
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i].distance), std::bit_cast<uint32_t>(want[i].distance)) << what << " at " << i;
  }
}

struct Config {
  size_t n, dim;
  uint8_t metric;
  size_t attrs;
  uint32_t card;
};

TEST(AnnSearch, ExactRoutesMatchTheOracle) {
  std::mt19937_64 rng(2024);
  std::vector<Config> configs;
  for (size_t dim : {1, 2, 3, 7, 8, 9, 17, 33, 70, 128}) {
    for (uint8_t metric : {0, 1, 2}) configs.push_back({1 + rng() % 400, dim, metric, size_t(rng() % 4), 3});
  }
  // Larger sets: narrow filters scan exactly; multi-cell filters too.
  configs.push_back({4000, 16, 0, 3, 4});
  configs.push_back({4000, 5, 2, 2, 3});
  configs.push_back({20000, 8, 1, 2, 5});
  size_t exact_queries = 0;
  for (size_t ci = 0; ci < configs.size(); ++ci) {
    const Config& c = configs[ci];
    Dataset d = make_dataset({.n = c.n, .dim = c.dim, .metric = c.metric, .attribute_count = c.attrs,
                              .cardinality = c.card, .clusters = 5, .seed = 100 + ci});
    AnnIndex ix = testing::build_index(d);
    for (int qi = 0; qi < 25; ++qi) {
      auto q = random_query(rng, d);
      auto filter = random_filter(rng, c.attrs, c.card);
      size_t k = rng() % 3 == 0 ? rng() % (c.n + 5) : 1 + rng() % 20;
      AnnRoute route;
      auto got = ix.search(q, k, 64, filter, &route).value();
      ASSERT_NE(route, AnnRoute::Graph);  // these sets are small enough to scan
      expect_hits_equal(got, oracle_search(d, q, k, filter),
                        "config " + std::to_string(ci) + " query " + std::to_string(qi));
      ++exact_queries;
    }
  }
  EXPECT_GT(exact_queries, 700u);
}

// A whole-set cosine scan that asks for at least half the points scores
// them in stretches on the pool, sorts each stretch and merges them: the
// hits must be the oracle's, ties (repeated vectors) in id order, for k
// below, at and beyond the set, with stretches of every length.
TEST(AnnSearch, WholeSetCosineScanInStretchesMatchesTheOracle) {
  for (size_t n : {2047, 2049, 9001}) {
    Dataset d = make_dataset({.n = n, .dim = 12, .metric = 2, .attribute_count = 0, .cardinality = 1,
                              .clusters = 7, .seed = 400 + n});
    // Every 5th point repeats one far before it: equal scores across stretches.
    for (size_t i = 5; i < n; i += 5) d.vectors[i] = d.vectors[(i * 7919) % i];
    AnnIndex ix = testing::build_index(d);
    std::mt19937_64 rng(n);
    for (size_t k : {n / 2 + 1, n - 1, n, n + 3}) {
      auto q = random_query(rng, d);
      auto got = ix.search(q, k, 64, {}).value();
      expect_hits_equal(got, oracle_search(d, q, k, {}), "n " + std::to_string(n) + " k " + std::to_string(k));
    }
  }
}

TEST(AnnSearch, LargeIndexRoutesAndRecall) {
  // 25,000 clustered points, dim 64, one attribute of three values: a single
  // cell selects about 8,300 points (binary-code route, exact), all cells take
  // the graph route, and two of three cells scan exactly as a multi-cell filter.
  Dataset d = make_dataset({.n = 25000, .dim = 64, .metric = 0, .attribute_count = 1, .cardinality = 3,
                            .clusters = 50, .seed = 77});
  AnnIndex ix = testing::build_index(d);
  std::mt19937_64 rng(5);
  size_t found = 0, wanted = 0;
  for (int qi = 0; qi < 60; ++qi) {
    auto q = random_query(rng, d);
    std::vector<std::vector<orvex::FilterTerm>> filters = {{}, {{0, {1}}}, {{0, {0, 2}}}};
    for (size_t fi = 0; fi < filters.size(); ++fi) {
      AnnRoute route;
      auto got = ix.search(q, 10, 128, filters[fi], &route).value();
      auto truth = oracle_search(d, q, 10, filters[fi]);
      if (fi == 0) {
        EXPECT_TRUE(route == AnnRoute::Graph || route == AnnRoute::GraphFallbackExact);
        ASSERT_EQ(got.size(), 10u);
        std::set<uint64_t> seen;
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_TRUE(seen.insert(got[i].row_id).second);
          if (i > 0) {
            ASSERT_LE(got[i - 1].distance, got[i].distance);
          }
        }
        std::set<uint64_t> want;
        for (auto& h : truth) want.insert(h.row_id);
        for (auto& h : got) found += want.count(h.row_id);
        wanted += truth.size();
      } else {
        EXPECT_EQ(route, AnnRoute::BinaryCode) << fi;
        expect_hits_equal(got, truth, "filter " + std::to_string(fi));
      }
    }
  }
  EXPECT_GE(double(found) / double(wanted), 0.95);
}

TEST(AnnSearch, OrderingExamplesAndEdgeCases) {
  // Equal scores come out in internal order: ascending row id here.
  Dataset d;
  d.dim = 2;
  d.metric = 0;
  d.vectors = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {3, 3}};
  d.row_ids = {40, 10, 30, 20, 50};
  d.attributes.assign(5, {});
  AnnIndex ix = testing::build_index(d);
  std::vector<float> origin = {0, 0};
  auto hits = ix.search(origin, 4, 0, {}).value();
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].row_id, 10u);
  EXPECT_EQ(hits[3].row_id, 40u);
  EXPECT_EQ(hits[0].distance, 1.0f);
  EXPECT_TRUE(ix.search(origin, 0, 10, {}).value().empty());
  // An exact match comes first at distance 0; metric 0 reports the root.
  std::vector<float> q = {3, 3};
  hits = ix.search(q, 2, 0, {}).value();
  EXPECT_EQ(hits[0].row_id, 50u);
  EXPECT_EQ(hits[0].distance, 0.0f);
  std::vector<float> far = {1, 2};
  EXPECT_EQ(ix.search(far, 1, 0, {}).value()[0].distance, std::sqrt(2.0f));

  // A cosine query of zeros scores 1 everywhere.
  Dataset c = make_dataset({.n = 30, .dim = 4, .metric = 2, .seed = 3});
  c.vectors[5].assign(4, 0.0f);  // a zero point stays zero
  AnnIndex cx = testing::build_index(c);
  std::vector<float> zero(4, 0.0f);
  auto zero_hits = cx.search(zero, 30, 0, {}).value();
  ASSERT_EQ(zero_hits.size(), 30u);
  for (auto& h : zero_hits) EXPECT_EQ(h.distance, 1.0f);
  // Inner product: the most similar vector has the smallest (negative) distance.
  Dataset p = make_dataset({.n = 30, .dim = 4, .metric = 1, .seed = 3});
  AnnIndex px = testing::build_index(p);
  auto ph = px.search(p.vectors[0], 1, 0, {}).value();
  EXPECT_LT(ph[0].distance, 0.0f);

  // Filters that pass nothing give no hits; an empty term passes nothing.
  Dataset a = make_dataset({.n = 50, .dim = 3, .attribute_count = 2, .cardinality = 2, .seed = 9});
  AnnIndex ax = testing::build_index(a);
  std::vector<orvex::FilterTerm> none = {{0, {}}};
  std::vector<float> q3 = {0, 0, 0};
  EXPECT_TRUE(ax.search(q3, 5, 0, none).value().empty());
  std::vector<orvex::FilterTerm> absent = {{1, {7}}};
  EXPECT_TRUE(ax.search(q3, 5, 0, absent).value().empty());
}

TEST(AnnSearch, ExactScanTieRulesOfTheBoundedHeap) {
  // Scores 1.0 (id 4), 0.5 (id 7), 1.0 (id 2), scanned as 2, 4, 7, k = 2.
  orvex::OrvexIndex ix;
  ix.params = orvex::AnnBuildParams::defaults(0);
  std::vector<std::vector<float>> pts(8, std::vector<float>{100});
  pts[2] = {1};
  pts[4] = {1};
  pts[7] = {0.5f * 1.0f};
  orvex::ZeroizedFloats flat;
  for (auto& v : pts) flat.append(v);
  ix.store = orvex::PointStore::create(std::move(flat), 1, {}).value();
  ix.partition.cells = {{{}, {2, 4, 7}}};
  std::vector<float> q = {0};
  std::vector<uint64_t> cells = {0};
  auto hits = orvex::exact_search(ix, q, cells, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, 7u);
  EXPECT_EQ(hits[1].id, 2u);
  // candidate_order: -0 before +0, NaN after infinity.
  using C = orvex::SearchCandidate;
  EXPECT_TRUE(orvex::candidate_order(C{9, -0.0f}, C{1, 0.0f}));
  EXPECT_TRUE(orvex::candidate_order(C{1, INFINITY}, C{0, std::nanf("")}));
  EXPECT_TRUE(orvex::candidate_order(C{3, 1.0f}, C{4, 1.0f}));
}

TEST(AnnSearch, FilterNormalisationAndCells) {
  using orvex::FilterTerm;
  auto n = orvex::orvex_normalize_filter({{3, {5, 1, 5}}, {1, {2}}, {3, {1, 7}}});
  EXPECT_EQ(n, (std::vector<FilterTerm>{{1, {2}}, {3, {1}}}));
  EXPECT_EQ(orvex::orvex_normalize_filter({{2, {}}}), (std::vector<FilterTerm>{{2, {}}}));
  orvex::AttributeColumns cols = {{0, 0, 1, 1, 2}, {5, 6, 5, 6, 5}};
  orvex::Partition p = orvex::Partition::build(cols, 5);
  // Cells: (0,5) (0,6) (1,5) (1,6) (2,5).
  std::vector<FilterTerm> two = {{0, {0, 2}}, {1, {5}}};
  EXPECT_EQ(orvex::cells_matching_filter(p, two), (std::vector<uint64_t>{0, 4}));
  std::vector<FilterTerm> dead = {{0, {9}}, {1, {5}}};
  EXPECT_TRUE(orvex::cells_matching_filter(p, dead).empty());
  EXPECT_EQ(orvex::cells_matching_filter(p, {}).size(), 5u);
}

}  // namespace
}  // namespace dz::vector
