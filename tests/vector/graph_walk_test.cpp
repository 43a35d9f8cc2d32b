// The per-cell graph walk against a plain reference walk: same candidates,
// same scores, bit for bit, for one cell spanning the index and for several
// cells, every metric, many widths, searches from several threads at once,
// and walks over indexes of different sizes interleaved on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <queue>
#include <random>
#include <thread>

#include "ann_fixture.hpp"
#include "vector/orvex/construct.hpp"
#include "vector/orvex/search.hpp"
#include "vector/orvex/walk_counts.hpp"

namespace dz::orvex {
namespace {

using vector::testing::Dataset;
using vector::testing::make_dataset;

using Pair = std::pair<uint64_t, uint32_t>;

// A max-heap of at most `cap` pairs admitting only strictly smaller keys when full.
struct RefHeap {
  size_t cap;
  std::vector<Pair> v;
  void push(uint64_t a, uint32_t b) {
    if (v.size() < cap) {
      v.emplace_back(a, b);
      std::push_heap(v.begin(), v.end());
    } else if (a < v.front().first) {
      std::pop_heap(v.begin(), v.end());
      v.back() = {a, b};
      std::push_heap(v.begin(), v.end());
    }
  }
  bool full() const { return v.size() >= cap; }
};

// Cells by ascending medoid key; in each, a best-first walk clipped to the
// cell's id range with a beam of min(cell size, 3 ef), stopping when the best
// unexpanded key exceeds a full beam's worst; the ef best of each cell pooled,
// the ef best of the pool reranked exactly. `counts`, when given, gets the
// quick scores taken (each medoid's, each newly seen neighbour's) and the
// exact scores of the pool.
std::vector<SearchCandidate> reference_walk(const OrvexIndex& ix, std::span<const float> q,
                                            std::span<const uint64_t> cells, size_t k, size_t ef,
                                            WalkCounts* counts = nullptr) {
  WalkCounts taken;
  std::vector<std::pair<uint32_t, uint64_t>> order;
  for (uint64_t c : cells) order.emplace_back(sq8_score(ix, q, ix.medoids[c]), c);
  taken.quick_scores += cells.size();
  std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
  RefHeap overall{ef, {}};
  for (auto [mkey, c] : order) {
    const auto& members = ix.partition.cells[c].members;
    const uint32_t lo = members.front(), hi = members.back();
    RefHeap beam{std::max<size_t>(1, std::min<size_t>(members.size(), ef * ix.params.graph_expansion)), {}};
    std::vector<bool> seen(members.size(), false);
    std::priority_queue<Pair, std::vector<Pair>, std::greater<Pair>> queue;
    const uint32_t m = ix.medoids[c];
    seen[m - lo] = true;
    queue.emplace(mkey, m);
    beam.push(mkey, m);
    while (!queue.empty()) {
      auto [ukey, u] = queue.top();
      queue.pop();
      if (beam.full() && ukey > beam.v.front().first) break;
      std::vector<uint32_t> fresh;
      for (uint32_t t : ix.graph.row(u)) {
        if (t < lo || t > hi || seen[t - lo]) continue;
        seen[t - lo] = true;
        fresh.push_back(t);
      }
      taken.quick_scores += fresh.size();
      for (uint32_t t : fresh) {
        uint32_t key = sq8_score(ix, q, t);
        if (!beam.full() || key < beam.v.front().first) {
          beam.push(key, t);
          queue.emplace(key, t);
        }
      }
    }
    RefHeap best{ef, {}};
    for (auto [key, p] : beam.v) best.push(key, p);
    for (auto [key, p] : best.v) overall.push(key, p);
  }
  const double qn = ix.metric() == kMetricCosine ? std::sqrt(dot4(q, q)) : 0.0;
  std::vector<SearchCandidate> hits;
  for (auto [key, p] : overall.v) hits.push_back({p, exact_score(ix, q, qn, p)});
  taken.exact_scores = hits.size();
  if (counts != nullptr) *counts = taken;
  std::sort(hits.begin(), hits.end(), candidate_order);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// `links` adds cross-cell links, so rows reach outside their cell;
// `repeats` makes every other point a copy of its predecessor's vector, and
// the first `shared` points copies of the first one's.
OrvexIndex build(size_t n, size_t dim, size_t attrs, uint8_t metric, uint64_t seed, bool links = false,
                 bool repeats = false, size_t shared = 0) {
  Dataset d = make_dataset({.n = n, .dim = dim, .attribute_count = attrs, .cardinality = 3, .clusters = 8,
                            .seed = seed});
  if (repeats) {
    for (size_t i = 1; i < n; i += 2) d.vectors[i] = d.vectors[i - 1];
  }
  for (size_t i = 1; i < shared; ++i) d.vectors[i] = d.vectors[0];
  ZeroizedFloats flat;
  for (const auto& r : d.vectors) flat.append(r);
  AttributeColumns cols(attrs, std::vector<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    for (size_t a = 0; a < attrs; ++a) cols[a][i] = d.attributes[i][a];
  }
  AnnBuildParams p = AnnBuildParams::defaults(metric);
  p.exact_threshold = 300;
  p.m_local = 16;
  if (links) p.sigma_high = 0.01f;
  return OrvexIndex::build(PointStore::create(std::move(flat), dim, std::move(cols)).value(), p).value();
}

struct Case {
  size_t n, dim, attrs;
  uint8_t metric;
  bool links = false;
};

TEST(GraphWalk, MatchesTheReferenceWalkBitForBit) {
  const uint64_t seed = 20261214;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, 3.0f);
  const Case cases[] = {{2500, 20, 0, kMetricL2}, {2500, 13, 1, kMetricL2}, {1800, 16, 2, kMetricCosine},
                        {1200, 9, 0, kMetricCosine}, {1500, 8, 1, kMetricInnerProduct},
                        {2000, 12, 2, kMetricL2, true}, {1600, 10, 1, kMetricCosine, true}};
  std::vector<OrvexIndex> indexes;
  for (const Case& c : cases) {
    indexes.push_back(build(c.n, c.dim, c.attrs, c.metric, rng(), c.links));
    ASSERT_EQ(static_cast<bool>(validate_local_only_edges(indexes.back().graph, indexes.back().point_cell)), !c.links);
  }
  // Queries alternate between the indexes so that one thread's walks move
  // between index sizes and cell sizes.
  for (int round = 0; round < 60; ++round) {
    for (size_t i = 0; i < indexes.size(); ++i) {
      const OrvexIndex& ix = indexes[i];
      std::vector<float> q(ix.store.dim());
      for (auto& x : q) x = g(rng);
      std::vector<uint64_t> cells;
      for (uint64_t c = 0; c < ix.partition.cells.size(); ++c) {
        if (round % 3 == 0 || rng() % 2 == 0) cells.push_back(c);
      }
      // With links, several listed cells take the global traversal instead.
      if (cases[i].links) cells.clear();
      if (cells.empty()) cells.push_back(rng() % ix.partition.cells.size());
      // Every tenth round walks as wide as a recall's candidate pool asks:
      // the beam then reaches the cell's size and many points wait at once.
      const size_t k = 1 + rng() % 12;
      const size_t ef = round % 10 == 9 ? 400 + rng() % 2000 : std::max<size_t>(k, 1 + rng() % 70);
      auto got = graph_search(ix, q, cells, k, ef);
      auto want = reference_walk(ix, q, cells, k, ef);
      ASSERT_EQ(got, want) << "case " << i << " round " << round << " k " << k << " ef " << ef;
    }
  }
}

// The walk scores each point it reaches once, however many rows name it,
// and scores exactly only the survivors it ranks: its counts are the plain
// walk's, and never above the listed cells' points or the width; a wide
// walk scores its cells whole first, and no point twice.
TEST(GraphWalk, ScoresEachPointOnceAndOnlyTheSurvivorsExactly) {
  std::mt19937_64 rng(20261217);
  std::normal_distribution<float> g(0.0f, 3.0f);
  const OrvexIndex indexes[] = {build(3000, 16, 0, kMetricCosine, 11), build(2400, 12, 1, kMetricL2, 12)};
  for (const OrvexIndex& ix : indexes) {
    for (int round = 0; round < 12; ++round) {
      std::vector<float> q(ix.store.dim());
      for (auto& x : q) x = g(rng);
      std::vector<uint64_t> cells;
      for (uint64_t c = 0; c < ix.partition.cells.size(); ++c) {
        if (round % 2 == 0 || rng() % 2 == 0) cells.push_back(c);
      }
      if (cells.empty()) cells.push_back(0);
      uint64_t points = 0;
      for (uint64_t c : cells) points += ix.partition.cells[c].members.size();
      // Half the rounds walk as wide as a recall pool: the beam holds whole cells.
      const size_t ef = round % 2 == 0 ? 4000 : 20 + rng() % 200;
      const size_t k = 1 + rng() % ef;
      WalkCounts want;
      ASSERT_EQ(graph_search(ix, q, cells, k, ef), reference_walk(ix, q, cells, k, ef, &want));
      const WalkCounts got = last_walk_counts();
      EXPECT_EQ(got.quick_scores, want.quick_scores) << "round " << round;
      EXPECT_EQ(got.exact_scores, want.exact_scores) << "round " << round;
      EXPECT_LE(got.quick_scores, points) << "round " << round;
      EXPECT_LE(got.exact_scores, std::min<uint64_t>(ef, points)) << "round " << round;
      // A walk as wide as a recall pool scores its cells whole up front,
      // each point once; it expands each point at most once.
      EXPECT_LE(got.up_front_scores, points) << "round " << round;
      if (round % 2 == 0) EXPECT_EQ(got.up_front_scores, points) << "round " << round;
      EXPECT_LE(got.expansions, got.quick_scores) << "round " << round;
    }
  }
}

// Repeated vectors tie on their quick keys, so a walk as wide as a recall
// pool over a lone cell scored up front often cuts its ef best inside a run
// of equal keys, where which of them survive depends on the order the
// beam's heap stores them in; the rest of the rounds cut between keys. In
// the third index a thousand points share one vector, and half the queries
// sit next to it: the beam's worst then moves through a long run of equal
// keys.
TEST(GraphWalk, WideWalksOverRepeatedVectorsMatchTheReference) {
  std::mt19937_64 rng(20261218);
  std::normal_distribution<float> g(0.0f, 3.0f);
  const OrvexIndex indexes[] = {build(3000, 12, 0, kMetricL2, 21, false, true),
                                build(2700, 10, 1, kMetricCosine, 22, false, true),
                                build(3000, 12, 0, kMetricL2, 23, false, false, 1000)};
  for (const OrvexIndex& ix : indexes) {
    for (int round = 0; round < 24; ++round) {
      std::vector<float> q(ix.store.dim());
      const bool near_shared = &ix == &indexes[2] && round % 2 == 0;
      for (size_t j = 0; j < q.size(); ++j) q[j] = near_shared ? ix.store.vector(0)[j] + 0.1f * g(rng) : g(rng);
      const std::vector<uint64_t> cells = {rng() % ix.partition.cells.size()};
      const size_t ef = 300 + rng() % 1500;
      const size_t k = 1 + rng() % ef;
      WalkCounts want;
      ASSERT_EQ(graph_search(ix, q, cells, k, ef), reference_walk(ix, q, cells, k, ef, &want)) << "round " << round;
      const WalkCounts got = last_walk_counts();
      EXPECT_EQ(got.quick_scores, want.quick_scores) << "round " << round;
      EXPECT_EQ(got.exact_scores, want.exact_scores) << "round " << round;
      EXPECT_EQ(got.up_front_scores, ix.partition.cells[cells[0]].members.size()) << "round " << round;
    }
  }
}

// A lone cell scored up front whose beam holds nearly all of it: the
// walk's survivors are most often told by what it must reach, without
// walking, and then the counts of points scored are still the walk's.
// Widths range from a beam of fifteen sixteenths of the cell to one wider
// than the cell; one index has cells to clip rows to, one repeats every
// other vector, so that the ef best often tie at the cut and the walk is
// taken.
TEST(GraphWalk, WideLoneCellsSettledByReachMatchTheReference) {
  std::mt19937_64 rng(20261219);
  std::normal_distribution<float> g(0.0f, 3.0f);
  const OrvexIndex indexes[] = {build(4000, 12, 0, kMetricL2, 31), build(3600, 10, 0, kMetricCosine, 32),
                                build(4500, 12, 1, kMetricL2, 33), build(3000, 12, 0, kMetricL2, 34, false, true)};
  for (const OrvexIndex& ix : indexes) {
    uint64_t settled = 0, walked = 0;
    for (int round = 0; round < 24; ++round) {
      std::vector<float> q(ix.store.dim());
      for (auto& x : q) x = g(rng);
      const uint64_t cell = rng() % ix.partition.cells.size();
      const std::vector<uint64_t> cells = {cell};
      const size_t members = ix.partition.cells[cell].members.size();
      const size_t ef = 5 * members / 16 + 1 + rng() % (members - 5 * members / 16 - 1);
      const size_t k = 1 + rng() % ef;
      WalkCounts want;
      ASSERT_EQ(graph_search(ix, q, cells, k, ef), reference_walk(ix, q, cells, k, ef, &want))
          << "round " << round << " ef " << ef;
      const WalkCounts got = last_walk_counts();
      EXPECT_EQ(got.quick_scores, want.quick_scores) << "round " << round;
      EXPECT_EQ(got.exact_scores, want.exact_scores) << "round " << round;
      EXPECT_EQ(got.up_front_scores, members) << "round " << round;
      EXPECT_LE(got.expansions, members) << "round " << round;
      settled += got.reach_settled;
      walked += 1 - got.reach_settled;
    }
    if (&ix == &indexes[3]) {
      EXPECT_GT(walked, 0u);
    } else {
      EXPECT_GT(settled, 0u) << "index " << (&ix - indexes);
    }
  }
}

TEST(GraphWalk, ConcurrentSearchesMatchTheReference) {
  const OrvexIndex ix = build(3000, 24, 0, kMetricL2, 7);
  std::mt19937_64 rng(8);
  std::normal_distribution<float> g(0.0f, 3.0f);
  std::vector<std::vector<float>> queries(64, std::vector<float>(24));
  for (auto& q : queries) {
    for (auto& x : q) x = g(rng);
  }
  const std::vector<uint64_t> cells = {0};
  std::vector<std::vector<SearchCandidate>> want;
  for (const auto& q : queries) want.push_back(reference_walk(ix, q, cells, 10, 40));
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int pass = 0; pass < 3; ++pass) {
        for (size_t i = t; i < queries.size(); i += 2) mismatches[t] += graph_search(ix, queries[i], cells, 10, 40) != want[i];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace dz::orvex
