// Index construction: which structures exist at the thresholds, the shape of
// local graphs, medoids, SQ8 training rules, the optional global stages, and
// identical results for any number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <cstring>
#include <optional>
#include <random>

#include "ann_fixture.hpp"
#include "base/hash.hpp"
#include "base/thread_pool.hpp"
#include "vector/orvex/construct.hpp"
#include "vector/orvex/construct_steps.hpp"
#include "vector/orvex/search.hpp"
#include "vector/segment.hpp"

namespace dz::orvex {
namespace {

using vector::testing::Dataset;
using vector::testing::make_dataset;

PointStore store_of(const std::vector<std::vector<float>>& rows, size_t dim, AttributeColumns cols = {}) {
  ZeroizedFloats flat;
  for (const auto& r : rows) flat.append(r);
  return PointStore::create(std::move(flat), dim, std::move(cols)).value();
}

PointStore random_store(size_t n, size_t dim, uint64_t seed, size_t attrs = 0, uint32_t card = 2) {
  Dataset d = make_dataset({.n = n, .dim = dim, .attribute_count = attrs, .cardinality = card, .clusters = 8,
                            .seed = seed});
  AttributeColumns cols(attrs, std::vector<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    for (size_t a = 0; a < attrs; ++a) cols[a][i] = d.attributes[i][a];
  }
  return store_of(d.vectors, dim, std::move(cols));
}

TEST(Construction, ExactThresholdDecidesCodesAndEdges) {
  OrvexIndex at = OrvexIndex::build(random_store(20000, 4, 1), AnnBuildParams::defaults(0)).value();
  EXPECT_EQ(at.sq8.codes.size(), 0u);
  EXPECT_EQ(at.graph.edge_count(), 0u);
  EXPECT_EQ(at.binary.words.size(), 0u);
  EXPECT_EQ(at.medoids, std::vector<uint32_t>{0});
  EXPECT_EQ(at.global_medoid, 0u);

  OrvexIndex above = OrvexIndex::build(random_store(20001, 4, 1), AnnBuildParams::defaults(0)).value();
  EXPECT_EQ(above.sq8.point_count(), 20001u);
  EXPECT_GT(above.graph.edge_count(), 0u);
  EXPECT_EQ(above.binary.words.size(), 0u);
  EXPECT_TRUE(validate_graph_rows(above.graph));
  EXPECT_TRUE(validate_local_graphs(above.graph, above.partition.cells, above.medoids, true));
  // The medoid is the member nearest the centroid (lowest id on ties).
  auto centroid = cell_centroid(above.store, above.partition.cells[0].members);
  float best = metric_distance(0, centroid, above.store.vector(above.medoids[0]));
  for (uint32_t p = 0; p < 20001; ++p) {
    float d = metric_distance(0, centroid, above.store.vector(p));
    ASSERT_FALSE(total_less(d, best));
    if (d == best) {
      ASSERT_GE(p, above.medoids[0]);
    }
  }
  // Inner product stays scan-only at any size.
  OrvexIndex ip = OrvexIndex::build(random_store(20001, 4, 1), AnnBuildParams::defaults(1)).value();
  EXPECT_EQ(ip.sq8.codes.size(), 0u);
  EXPECT_EQ(ip.graph.edge_count(), 0u);
}

TEST(Construction, SmallCellsGetCompleteGraphsInPairOrder) {
  AnnBuildParams p;
  p.m_local = 3;
  PointStore s = random_store(10, 3, 4);
  auto two = build_cell_graph(0, std::vector<uint32_t>{5, 6}, s, p);
  EXPECT_EQ(two, (std::vector<LocalEdge>{{5, 6}, {6, 5}}));
  auto one = build_cell_graph(0, std::vector<uint32_t>{2}, s, p);
  EXPECT_TRUE(one.empty());
  // m_local + 1 members: s(s - 1) edges, unsorted, (k, l) then (l, k).
  std::vector<uint32_t> m = {1, 2, 3, 4};
  auto full = build_cell_graph(0, m, s, p);
  ASSERT_EQ(full.size(), 12u);
  size_t i = 0;
  for (size_t a = 0; a < 4; ++a) {
    for (size_t b = a + 1; b < 4; ++b) {
      EXPECT_EQ(full[i++], LocalEdge(m[a], m[b]));
      EXPECT_EQ(full[i++], LocalEdge(m[b], m[a]));
    }
  }
}

TEST(Construction, LargeCellsGetSortedPrunedGraphs) {
  AnnBuildParams p;
  p.m_local = 6;
  p.beam_width = 16;
  for (uint8_t metric : {0, 2}) {
    p.metric = metric;
    PointStore s = random_store(300, 5, 9);
    if (metric == 2) {
      ZeroizedFloats v = s.take_vectors();
      normalize_rows(v.span(), 5);
      s = PointStore::create(std::move(v), 5, {}).value();
    }
    std::vector<uint32_t> members(300);
    for (uint32_t i = 0; i < 300; ++i) members[i] = i;
    auto e = build_cell_graph(7, members, s, p);
    ASSERT_TRUE(std::is_sorted(e.begin(), e.end()));
    EXPECT_EQ(std::adjacent_find(e.begin(), e.end()), e.end());
    std::vector<size_t> out_degree(300);
    for (auto [a, b] : e) {
      ASSERT_NE(a, b);
      ++out_degree[a];
    }
    for (size_t d : out_degree) {
      EXPECT_GE(d, 1u);
      EXPECT_LE(d, p.m_local + 2);
    }
    // Deterministic, and the stream depends on the cell index and the seed.
    EXPECT_EQ(build_cell_graph(7, members, s, p), e);
    EXPECT_NE(build_cell_graph(8, members, s, p), e);
    AnnBuildParams q = p;
    q.seed += 1;
    EXPECT_NE(build_cell_graph(7, members, s, q), e);
  }
}

// A frozen digest of one large cell's graph per metric: construction changes
// that alter edges (and so every stored segment's graph) show up here.
TEST(Construction, LocalGraphOfALargeCellIsPinned) {
  AnnBuildParams p;
  p.m_local = 8;
  p.beam_width = 24;
  p.vamana_alpha = 1.2f;
  for (uint8_t metric : {0, 2}) {
    p.metric = metric;
    PointStore s = random_store(500, 6, 31);
    if (metric == 2) {
      ZeroizedFloats v = s.take_vectors();
      normalize_rows(v.span(), 6);
      s = PointStore::create(std::move(v), 6, {}).value();
    }
    std::vector<uint32_t> members(500);
    for (uint32_t i = 0; i < 500; ++i) members[i] = i;
    // One by one, and with the passes' searches batched over two and eight
    // threads (where many searches of a batch see lists changed under them).
    ThreadPool two(2), eight(8);
    for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &two, &eight}) {
      auto e = build_cell_graph(3, members, s, p, pool);
      Blake3 h;
      for (auto [a, b] : e) {
        uint32_t pair[2] = {a, b};
        h.update(pair, sizeof pair);
      }
      auto d = h.finalize();
      uint64_t head;
      std::memcpy(&head, d.data(), 8);
      EXPECT_EQ(head, metric == 0 ? 7486129393009966253ull : 404947764116630099ull)
          << int(metric) << " threads " << (pool != nullptr ? pool->thread_count() : 0);
    }
  }
}

// A cell's graph built with its searches batched on a pool equals the one
// built one point at a time, over random shapes, degrees, widths and metrics.
TEST(Construction, BatchedCellGraphsEqualOneByOne) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  ThreadPool three(3), eight(8);
  for (int round = 0; round < 24; ++round) {
    AnnBuildParams p;
    p.m_local = 4 + rng() % 12;
    p.beam_width = 8 + rng() % 40;
    p.vamana_alpha = rng() % 2 == 0 ? 1.0f : 1.3f;
    p.metric = static_cast<uint8_t>(rng() % 3);
    p.seed = rng();
    const size_t n = 100 + rng() % 900, dim = 2 + rng() % 10;
    PointStore s = random_store(n, dim, rng());
    if (p.metric == 2) {
      ZeroizedFloats v = s.take_vectors();
      normalize_rows(v.span(), dim);
      s = PointStore::create(std::move(v), dim, {}).value();
    }
    std::vector<uint32_t> members(n);
    for (uint32_t i = 0; i < n; ++i) members[i] = i;
    SCOPED_TRACE("round " + std::to_string(round));
    auto want = build_cell_graph(round, members, s, p);
    EXPECT_EQ(build_cell_graph(round, members, s, p, &three), want);
    EXPECT_EQ(build_cell_graph(round, members, s, p, &eight), want);
  }
}

TEST(Construction, Sq8TrainingRules) {
  // Integer fast path: codes equal values, unit scales.
  PointStore ints = store_of({{0, 17, 255}, {3, 4, 5}}, 3);
  Sq8Codes a = Sq8Codes::train(ints);
  EXPECT_EQ(std::vector<uint8_t>(a.codes.begin(), a.codes.end()), (std::vector<uint8_t>{0, 17, 255, 3, 4, 5}));
  EXPECT_EQ(a.mins[0], 0.0f);
  EXPECT_EQ(a.scales[2], 1.0f);
  for (float odd : {255.5f, -1.0f, 3.5f}) {
    Sq8Codes g = Sq8Codes::train(store_of({{0, 17, 255}, {3, odd, 5}}, 3));
    EXPECT_NE(g.scales[1], 1.0f) << odd;
  }
  // Sample ranks at 199, 200, 10000 and 20001 points: values 0..n-1 in one
  // dimension (shuffled) expose which order statistics were taken.
  struct Case {
    size_t n;
    float lo, hi;
  };
  for (Case c : {Case{199, 0.5f, 198.5f}, Case{200, 1.5f, 198.5f}, Case{10000, 50.5f, 9949.5f},
                 Case{20001, 100.5f, 19898.5f}}) {
    std::vector<std::vector<float>> rows(c.n, std::vector<float>(1));
    for (size_t i = 0; i < c.n; ++i) rows[i][0] = float(i) + 0.5f;
    Sq8Codes q = Sq8Codes::train(store_of(rows, 1));
    EXPECT_EQ(q.mins[0], c.lo) << c.n;
    EXPECT_EQ(q.scales[0], float((double(c.hi) - double(c.lo)) / 255.0)) << c.n;
    // Every code reconstructs within one step of its value when inside the range.
    for (size_t i = 0; i < c.n; ++i) {
      float v = rows[i][0];
      float r = std::fmaf(float(q.codes[i]), q.scales[0], q.mins[0]);
      if (v >= c.lo && v <= c.hi) {
        ASSERT_LE(std::fabs(r - v), q.scales[0]) << c.n << " " << i;
      }
    }
  }
  // A constant dimension gets scale 1; halves round away from zero.
  Sq8Codes k = Sq8Codes::train(store_of({{2.5f}, {2.5f}, {5.0f}}, 1));
  EXPECT_EQ(k.mins[0], 2.5f);
  EXPECT_EQ(k.codes[2], 255);
}

// SQ8 training as the rules state it, for stores of at least 200 points
// with some value off the integer grid: each dimension's range runs from
// the a-th to the b-th value of its sorted sample.
Sq8Codes sq8_oracle(const PointStore& store) {
  const size_t n = store.count(), d = store.dim();
  const size_t s = std::min<size_t>(n, 10000), a = s / 200;
  const size_t b = std::min(s - 1, std::max(s - a - 1, a + 1));
  Sq8Codes out;
  out.dim = d;
  out.mins.resize(d);
  out.scales.resize(d);
  out.codes.resize(n * d);
  for (size_t j = 0; j < d; ++j) {
    std::vector<float> sample(s);
    for (size_t k = 0; k < s; ++k) sample[k] = store.vectors()[(k * n / s) * d + j];
    std::sort(sample.begin(), sample.end());
    out.mins[j] = sample[a];
    const double delta = double(sample[b]) - double(sample[a]);
    out.scales[j] = delta > 0 ? float(delta / 255.0) : 1.0f;
  }
  for (size_t i = 0; i < n * d; ++i) {
    const double r = std::round((double(store.vectors()[i]) - double(out.mins[i % d])) / double(out.scales[i % d]));
    out.codes[i] = !(r > 0) ? 0 : r >= 255 ? 255 : uint8_t(r);
  }
  return out;
}

TEST(Construction, Sq8TrainingMatchesTheSortedSampleOracle) {
  std::mt19937_64 rng(0x5C08);
  for (int round = 0; round < 12; ++round) {
    // Sizes on both sides of the sample cap and of the pooled encoding;
    // values from a small set in some dimensions, so that ranks tie.
    const size_t n = round % 3 == 0 ? 200 + rng() % 4000 : 4000 + rng() % 20000;
    const size_t dim = 1 + rng() % 24;
    std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
    std::normal_distribution<float> g(0.0f, 1.0f + float(rng() % 50));
    for (auto& row : rows) {
      for (size_t j = 0; j < dim; ++j) row[j] = j % 3 == 1 ? float(int(rng() % 7) - 3) + 0.25f : g(rng);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n) + " points of " + std::to_string(dim));
    const PointStore store = store_of(rows, dim);
    EXPECT_TRUE(Sq8Codes::train(store).same_as(sq8_oracle(store)));
  }
}

TEST(Construction, VectorValueCheckReportsTheFirstOffender) {
  // Values at the magnitude bound and one step past it, infinities and NaN
  // dropped at random places into in-range data: the check must fail
  // exactly when some value breaks the rule, naming the first one.
  std::mt19937_64 rng(0xF1A7);
  for (int round = 0; round < 200; ++round) {
    const size_t dim = 1 + rng() % 700, n = 1 + rng() % 9;
    const double bound = value_bound(dim);
    float at = static_cast<float>(bound);
    if (double(at) > bound) at = std::nextafter(at, 0.0f);
    const float past = std::nextafter(at, 1e30f);
    std::vector<float> v(dim * n);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& x : v) x = u(rng);
    const float specials[] = {at, -at, past, -past, INFINITY, -INFINITY, NAN};
    for (int k = rng() % 4; k > 0; --k) v[rng() % v.size()] = specials[rng() % 7];
    std::optional<size_t> first;
    for (size_t i = 0; i < v.size() && !first; ++i) {
      if (!std::isfinite(v[i]) || std::fabs(double(v[i])) > bound) first = i;
    }
    auto r = validate_vector_values(v, dim, "vector");
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(r.has_value(), !first.has_value());
    if (first) {
      EXPECT_NE(r.error().display().find("at flat index " + std::to_string(*first) + " "), std::string::npos)
          << r.error().display();
    }
  }
}

TEST(Construction, CoveringSubsetsAndBound) {
  auto s = covering_subsets(4, 2, 6).value();
  std::vector<std::vector<uint64_t>> want = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  EXPECT_EQ(s, want);
  EXPECT_EQ(covering_subsets(0, 0, 1).value(), std::vector<std::vector<uint64_t>>{{}});
  EXPECT_FALSE(covering_bound_exceeded(12, 6));
  EXPECT_FALSE(covering_bound_exceeded(14, 7));
  EXPECT_TRUE(covering_bound_exceeded(15, 7));
  EXPECT_TRUE(covering_bound_exceeded(16, 8));
  EXPECT_FALSE(covering_bound_exceeded(3, 9));
  // The build refuses a strength needing more than 4096 subsets.
  const size_t n = 40;
  AttributeColumns cols(15, std::vector<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) cols[i % 15][i] = 1;
  AnnBuildParams p;
  p.exact_threshold = 10;
  p.sigma_high = 0.01f;
  p.covering_strength = 7;
  auto r = OrvexIndex::build(store_of(std::vector<std::vector<float>>(n, {1.0f, 2.0f}), 2, std::move(cols)), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid input: covering strength t=7 over 15 attributes requires more than 4096 subsets; lower t or "
            "reduce the attribute schema");
}

TEST(Construction, RandomOverlayOnTwoPoints) {
  for (uint64_t seed = 0; seed < 16; ++seed) {
    GraphBuilder b = GraphBuilder::create(2).value();
    add_random_overlay(2, 4, seed, b);
    CsrGraph g = std::move(b).into_csr().value();
    EXPECT_TRUE(g.edge_count() == 0 || g.neighbors == std::vector<uint32_t>({1, 0})) << seed;
  }
  GraphBuilder none = GraphBuilder::create(5).value();
  add_random_overlay(5, 0, 1, none);
  EXPECT_EQ(none.snapshot().value().edge_count(), 0u);
}

TEST(Construction, PartitionCellsByTuple) {
  AttributeColumns cols = {{2, 1, 2, 1}, {1, 9, 0, 9}};
  Partition p = Partition::build(cols, 4);
  ASSERT_EQ(p.cells.size(), 3u);
  EXPECT_EQ(p.cells[0], (PartitionCell{{1, 9}, {1, 3}}));
  EXPECT_EQ(p.cells[1], (PartitionCell{{2, 0}, {2}}));
  EXPECT_EQ(p.cells[2], (PartitionCell{{2, 1}, {0}}));
  EXPECT_EQ(p.attribute_order, (std::vector<uint64_t>{1, 0}));
  AttributeColumns big = {{2147483648u, 2147483647u}};
  EXPECT_EQ(Partition::build(big, 2).cells[0].key[0], 2147483647u);
}

// All arrays of two indexes, compared field by field.
void expect_same_index(const OrvexIndex& a, const OrvexIndex& b) {
  EXPECT_EQ(a.store.vectors().vec(), b.store.vectors().vec());
  EXPECT_EQ(a.store.attributes(), b.store.attributes());
  EXPECT_EQ(a.partition.cells, b.partition.cells);
  EXPECT_EQ(a.partition.attribute_order, b.partition.attribute_order);
  EXPECT_EQ(a.graph, b.graph);
  EXPECT_EQ(a.medoids, b.medoids);
  EXPECT_EQ(a.point_cell, b.point_cell);
  EXPECT_EQ(a.original_ids, b.original_ids);
  EXPECT_TRUE(a.sq8.same_as(b.sq8));
  EXPECT_TRUE(a.binary.same_as(b.binary));
  EXPECT_EQ(a.cosine_norms.vec(), b.cosine_norms.vec());
  EXPECT_EQ(a.global_medoid, b.global_medoid);
}

TEST(Construction, GlobalStagesAreIdenticalOnOneAndEightThreads) {
  ThreadPool one(1), eight(8);
  AnnBuildParams p;
  p.sigma_high = 0.01f;
  p.exact_threshold = 500;
  p.binary_rerank_factor = 2;
  p.cross_cell_exact_ranking_limit = 3;  // sampled ranking as well
  for (uint8_t metric : {0, 2}) {
    p.metric = metric;
    auto a = OrvexIndex::build(random_store(3000, 6, 21, 2, 3), p, &one).value();
    auto b = OrvexIndex::build(random_store(3000, 6, 21, 2, 3), p, &eight).value();
    expect_same_index(a, b);
    // Cross-cell links and the medoid chain leave the cells.
    EXPECT_FALSE(validate_local_only_edges(a.graph, a.point_cell));
    EXPECT_GT(a.binary.words.size(), 0u);
    EXPECT_NE(a.global_medoid, 0u);
    EXPECT_TRUE(validate_graph_rows(a.graph));
  }
}

TEST(Construction, GlobalTraversalStaysInTheListedCells) {
  AnnBuildParams p;
  p.sigma_high = 0.01f;
  p.exact_threshold = 500;
  OrvexIndex ix = OrvexIndex::build(random_store(4000, 8, 5, 2, 3), p).value();
  std::mt19937_64 rng(2);
  std::normal_distribution<float> g;
  size_t found = 0, wanted = 0;
  for (int qi = 0; qi < 40; ++qi) {
    std::vector<float> q(8);
    for (auto& x : q) x = 3 * g(rng);
    // Every cell (entry at the global medoid) or a few of them (bridges allowed).
    std::vector<uint64_t> cells;
    for (uint64_t c = 0; c < ix.partition.cells.size(); ++c) {
      if (qi % 2 == 0 || c % 3 == 0) cells.push_back(c);
    }
    auto got = graph_search(ix, q, cells, 10, 32);
    auto want = exact_search(ix, q, cells, 10);
    ASSERT_LE(got.size(), 10u);
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(std::binary_search(cells.begin(), cells.end(), uint64_t(ix.point_cell[got[i].id])));
      ASSERT_EQ(got[i].score, metric_distance(0, q, ix.store.vector(got[i].id)));
      if (i > 0) {
        ASSERT_TRUE(candidate_order(got[i - 1], got[i]));
      }
    }
    for (auto& w : want) {
      found += std::count_if(got.begin(), got.end(), [&](const SearchCandidate& c) { return c.id == w.id; });
    }
    wanted += want.size();
  }
  EXPECT_GE(double(found) / double(wanted), 0.9);
}

TEST(Construction, DefaultSegmentsAreIdenticalOnOneAndEightThreads) {
  ThreadPool one(1), eight(8);
  for (size_t attrs : {1, 3}) {
    Dataset d = make_dataset({.n = 30000, .dim = 8, .attribute_count = attrs, .cardinality = 3, .clusters = 10,
                              .seed = 40 + attrs});
    auto a = vector::testing::build_index(d, &one);
    auto b = vector::testing::build_index(d, &eight);
    auto sa = vector::encode_ann_segment(a, nullptr).value();
    auto sb = vector::encode_ann_segment(b, nullptr).value();
    ASSERT_EQ(sa.size(), sb.size());
    EXPECT_EQ(std::memcmp(sa.data(), sb.data(), sa.size()), 0) << attrs;
    EXPECT_GT(a.index().graph.edge_count(), 0u);
  }
}

}  // namespace
}  // namespace dz::orvex
