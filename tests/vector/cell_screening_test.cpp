// Construction's shortcuts leave cell graphs as they are: cosine candidates
// ruled out by single-precision estimates, and re-prunes that test only
// what is new beside a clean (already pruned) list, against the plain forms
// over random shapes, near-duplicate points (distances inside the
// estimates' slack) and both passes' alphas.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <algorithm>
#include <cmath>
#include <random>

#include "base/thread_pool.hpp"
#include "vector/orvex/cell_metric.hpp"
#include "vector/orvex/cell_prune.hpp"
#include "vector/orvex/construct_steps.hpp"
#include "vector/orvex/distance.hpp"
#include "vector/orvex/half_rows.hpp"

namespace dz::orvex {
namespace {

// n unit vectors around a few centres; with `near` every other point is a
// copy of its predecessor moved in its last bits, so that many distances
// tie or differ by less than the estimates can tell.
PointStore unit_store(size_t n, size_t dim, uint64_t seed, bool near) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> centres(5, std::vector<float>(dim));
  for (auto& c : centres)
    for (float& x : c) x = g(rng);
  ZeroizedFloats flat;
  std::vector<float> v(dim), prev(dim);
  for (size_t i = 0; i < n; ++i) {
    if (near && i % 2 == 1) {
      v = prev;
      v[rng() % dim] = std::nextafter(v[rng() % dim], 2.0f);
    } else {
      const auto& c = centres[rng() % centres.size()];
      for (size_t j = 0; j < dim; ++j) v[j] = c[j] + 0.3f * g(rng);
    }
    prev = v;
    flat.append(v);
  }
  normalize_rows(flat.span(), dim);
  return PointStore::create(std::move(flat), dim, {}).value();
}

struct ScreeningOff {
  ScreeningOff() { set_cosine_screening_for_testing(false); }
  ~ScreeningOff() { set_cosine_screening_for_testing(true); }
};

// p's distances to `ids`, as a graph list holds them.
std::vector<float> dists_from(const CellMetric& m, size_t p, const std::vector<uint32_t>& ids) {
  std::vector<float> d(ids.size());
  m.dists_from(p, ids, d.data());
  return d;
}

// Adds `tries` random points of n to `ids`, each unless it is p or already
// there: graph lists hold distinct candidates.
void add_distinct(std::vector<uint32_t>& ids, std::mt19937_64& rng, size_t n, size_t p, size_t tries) {
  for (size_t k = 0; k < tries; ++k) {
    const uint32_t q = static_cast<uint32_t>(rng() % n);
    if (q != p && std::find(ids.begin(), ids.end(), q) == ids.end()) ids.push_back(q);
  }
}

// `count` distinct random candidates of p among n points.
std::vector<uint32_t> distinct_candidates(std::mt19937_64& rng, size_t n, size_t p, size_t count) {
  std::vector<uint32_t> ids;
  while (ids.size() < count) add_distinct(ids, rng, n, p, 1);
  return ids;
}

// Runs `check` over 200 seeded rounds of n unit points, each metric in
// turn, with and without estimates: a random point p, list bound r and alpha.
template <class Check>
void for_each_prune_round(uint64_t seed, size_t n, Check check) {
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 200; ++round) {
    const uint8_t metric = static_cast<uint8_t>(round % 3);
    const size_t dim = 2 + rng() % 12;
    PointStore s = unit_store(n, dim, rng(), round % 4 == 0);
    std::vector<uint32_t> members(n);
    for (uint32_t i = 0; i < n; ++i) members[i] = i;
    for (bool screening : {false, true}) {
      const CellMetric m(members, s, metric, screening);
      const size_t p = rng() % n, r = 3 + rng() % 20;
      const double alpha = round % 2 == 0 ? 1.0 : 1.3;
      check(rng, round, screening, m, p, r, alpha);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(CellScreening, CosineGraphsEqualTheUnscreenedOnes) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  ThreadPool four(4);
  for (int round = 0; round < 10; ++round) {
    AnnBuildParams p = AnnBuildParams::defaults(kMetricCosine);
    p.m_local = 4 + rng() % 14;
    p.beam_width = 8 + rng() % 40;
    p.vamana_alpha = round % 2 == 0 ? 1.0f : 1.2f;
    p.seed = rng();
    const size_t n = 150 + rng() % 600, dim = 3 + rng() % 70;
    PointStore s = unit_store(n, dim, rng(), round % 3 == 0);
    std::vector<uint32_t> members(n);
    for (uint32_t i = 0; i < n; ++i) members[i] = i;
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<LocalEdge> plain;
    {
      ScreeningOff off;
      plain = build_cell_graph(round, members, s, p);
    }
    EXPECT_EQ(build_cell_graph(round, members, s, p), plain);
    EXPECT_EQ(build_cell_graph(round, members, s, p, &four), plain);
  }
}

TEST(CellScreening, EstimatesStayWithinTheirSlack) {
  std::mt19937_64 rng(3);
  for (size_t dim : {1, 7, 8, 9, 64, 384, 1000}) {
    PointStore s = unit_store(64, dim, rng(), dim % 2 == 0);
    std::vector<uint32_t> members(64);
    for (uint32_t i = 0; i < 64; ++i) members[i] = i;
    CellMetric m(members, s, kMetricCosine, true);
    ASSERT_TRUE(m.screens());
    ASSERT_GE(m.coarse_slack(), m.slack());
    for (uint32_t p = 0; p < 64; ++p) {
      double est[64], coarse[64];
      m.estimates_from(p, members, est);
      m.coarse_estimates_from(p, members, coarse);
      for (uint32_t q = 0; q < 64; ++q) {
        ASSERT_FALSE(std::isnan(est[q]));
        ASSERT_FALSE(std::isnan(coarse[q]));
        ASSERT_LE(std::fabs(est[q] - m.dist(p, q)), m.slack()) << dim << " " << p << " " << q;
        ASSERT_LE(std::fabs(coarse[q] - m.dist(p, q)), m.coarse_slack()) << dim << " " << p << " " << q;
      }
    }
  }
}

// Rows whose half-precision copy the coarse bound does not cover (a norm
// below one half, a value beyond the half range, values in the half's
// subnormal range) give no coarse estimate or one still within the bound;
// the estimates of the other rows are unaffected.
TEST(CellScreening, CoarseEstimatesLeaveOutRowsTheirBoundDoesNotCover) {
  std::mt19937_64 rng(5);
  const size_t n = 40, dim = 96;
  PointStore unit = unit_store(n, dim, rng(), false);
  ZeroizedFloats v = unit.take_vectors();
  for (size_t j = 0; j < dim; ++j) v[1 * dim + j] *= 0.25f;   // norm 1/4
  v[2 * dim + 7] = 1e5f;                                       // beyond 65504
  for (size_t j = 0; j < dim; ++j) v[3 * dim + j] = j % 2 == 0 ? 0.9f : 3e-6f;  // subnormal halves
  PointStore s = PointStore::create(std::move(v), dim, {}).value();
  std::vector<uint32_t> members(n);
  for (uint32_t i = 0; i < n; ++i) members[i] = i;
  CellMetric m(members, s, kMetricCosine, true);
  for (uint32_t p = 0; p < n; ++p) {
    double coarse[n];
    m.coarse_estimates_from(p, members, coarse);
    if (HalfRows::supported()) {
      ASSERT_TRUE(std::isnan(coarse[1]) && std::isnan(coarse[2])) << p;
    }
    for (uint32_t q = 0; q < n; ++q) {
      if (std::isnan(coarse[q])) {
        // Only the rows without a copy may lack an estimate, and where the
        // processor takes no half copies every row has one.
        ASSERT_TRUE(q == 1 || q == 2) << p << " " << q;
        continue;
      }
      ASSERT_LE(std::fabs(coarse[q] - m.dist(p, q)), m.coarse_slack()) << p << " " << q;
    }
  }
}

// A pruned list plus new candidates, re-pruned with its clean prefix
// declared, equals the prune that tests every pair; for every metric.
// A list's distances (and, under cosine, its coarse estimates) are taken
// several rows at a time, in groups whose spare lanes repeat a row; each
// must be the one of its own pair, whatever the list's length and however
// often a row is listed.
TEST(CellScreening, ListDistancesEqualPairDistances) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 120; ++round) {
    const uint8_t metric = static_cast<uint8_t>(round % 3);
    const size_t n = 40, dim = 1 + rng() % 70;
    PointStore s = unit_store(n, dim, rng(), round % 4 == 0);
    std::vector<uint32_t> members(n);
    for (uint32_t i = 0; i < n; ++i) members[i] = i;
    const CellMetric m(members, s, metric, round % 2 == 0);
    const size_t p = rng() % n;
    std::vector<uint32_t> ids(rng() % 24);
    for (uint32_t& q : ids) q = static_cast<uint32_t>(rng() % (round % 5 == 0 ? 3 : n));
    std::vector<float> d(ids.size() + 1, -7.0f);
    m.dists_from(p, ids, d.data());
    for (size_t i = 0; i < ids.size(); ++i) {
      const float want = m.dist(p, ids[i]);
      ASSERT_EQ(std::memcmp(&d[i], &want, sizeof want), 0) << round << " " << i;
    }
    EXPECT_EQ(d.back(), -7.0f) << round;  // nothing written past the list
    if (!m.screens()) continue;
    // The coarse estimates likewise: each the estimate of its row alone.
    std::vector<double> e(ids.size() + 1, -7.0);
    m.coarse_estimates_from(p, ids, e.data());
    for (size_t i = 0; i < ids.size(); ++i) {
      double want = 0;
      m.coarse_estimates_from(p, std::span<const uint32_t>(&ids[i], 1), &want);
      ASSERT_EQ(std::memcmp(&e[i], &want, sizeof want), 0) << round << " " << i;
    }
    EXPECT_EQ(e.back(), -7.0) << round;
  }
}

TEST(CellScreening, ReprunesBesideACleanListEqualFullPrunes) {
  for_each_prune_round(11, 60, [](std::mt19937_64& rng, int round, bool, const CellMetric& m, size_t p, size_t r,
                                   double alpha) {
    const size_t n = 60;
    const std::vector<uint32_t> first = distinct_candidates(rng, n, p, 30);
    const Pruned base = robust_prune(m, p, first, dists_from(m, p, first), 0, alpha, r);
    std::vector<uint32_t> grown = base.ids;
    add_distinct(grown, rng, n, p, 1 + rng() % 4);
    const std::vector<float> d = dists_from(m, p, grown);
    const Pruned full = robust_prune(m, p, grown, d, 0, alpha, r);
    const Pruned quick = robust_prune(m, p, grown, d, base.ids.size(), alpha, r);
    ASSERT_EQ(quick.ids, full.ids) << round;
    ASSERT_EQ(quick.dists, full.dists) << round;
  });
}

// A prune made again with the verdicts an earlier prune of the same point
// recorded (on a candidate list that lost some candidates, gained others and
// was shuffled, as a search made again on a changed graph finds) keeps what
// a prune without them keeps; for every metric, with and without estimates.
TEST(CellScreening, PrunesMadeAgainWithVerdictsEqualPlainPrunes) {
  for_each_prune_round(59, 90, [](std::mt19937_64& rng, int round, bool screening, const CellMetric& m, size_t p,
                                   size_t r, double alpha) {
    const size_t n = 90;
    const std::vector<uint32_t> first = distinct_candidates(rng, n, p, 50);
    PruneVerdicts verdicts;
    const Pruned recorded = robust_prune(m, p, first, dists_from(m, p, first), 0, alpha, r, &verdicts);
    EXPECT_EQ(recorded.ids, robust_prune(m, p, first, dists_from(m, p, first), 0, alpha, r).ids) << round;
    EXPECT_EQ(verdicts.kept, recorded.ids) << round;
    // Some candidates dropped (the nearest kept one now and then, so the
    // kept lists part early), some added, the order shuffled.
    std::vector<uint32_t> again;
    for (uint32_t q : first) {
      const bool nearest_kept = !recorded.ids.empty() && q == recorded.ids[0];
      if (rng() % 8 != 0 && !(nearest_kept && round % 5 == 0)) again.push_back(q);
    }
    add_distinct(again, rng, n, p, rng() % 8);
    std::shuffle(again.begin(), again.end(), rng);
    const std::vector<float> d = dists_from(m, p, again);
    const Pruned plain = robust_prune(m, p, again, d, 0, alpha, r);
    const Pruned recalled = robust_prune(m, p, again, d, 0, alpha, r, nullptr, &verdicts);
    ASSERT_EQ(recalled.ids, plain.ids) << round << " " << screening;
    ASSERT_EQ(recalled.dists, plain.dists) << round << " " << screening;
  });
}

// Under cosine, prunes test each candidate against the kept ones by
// estimates, falling back to the exact distance inside their slack, and
// searches rule neighbours out by half-row estimates. At an embedding's
// width and at one whose rows end in a partial block, with near-duplicate
// points whose distances tie inside the slack, the prune keeps what the
// exact prune keeps and records the same verdicts; whole cell graphs on
// pools of 1, 2, 4 and 8 threads are the unscreened graph.
TEST(CellScreening, PrunesAtEmbeddingWidthsEqualExactPrunes) {
  std::mt19937_64 rng(384);
  for (int round = 0; round < 24; ++round) {
    const size_t n = 160, dim = round % 2 == 0 ? 384 : 100;
    PointStore s = unit_store(n, dim, rng(), round % 3 != 0);
    std::vector<uint32_t> members(n);
    for (uint32_t i = 0; i < n; ++i) members[i] = i;
    const CellMetric exact(members, s, kMetricCosine, false), coarse(members, s, kMetricCosine, true);
    const size_t p = rng() % n, r = 8 + rng() % 41;
    const double alpha = round % 4 < 2 ? 1.0 : 1.2;
    const std::vector<uint32_t> ids = distinct_candidates(rng, n, p, 40 + rng() % 100);
    const std::vector<float> d = dists_from(exact, p, ids);
    ASSERT_EQ(dists_from(coarse, p, ids), d) << round;
    PruneVerdicts want_verdicts, got_verdicts;
    const Pruned want = robust_prune(exact, p, ids, d, 0, alpha, r, &want_verdicts);
    const Pruned got = robust_prune(coarse, p, ids, d, 0, alpha, r, &got_verdicts);
    ASSERT_EQ(got.ids, want.ids) << round;
    ASSERT_EQ(got.dists, want.dists) << round;
    for (uint32_t q : ids) {
      size_t want_passed = 0, got_passed = 0;
      bool want_rejected = false, got_rejected = false;
      ASSERT_EQ(got_verdicts.find(q, got_passed, got_rejected), want_verdicts.find(q, want_passed, want_rejected));
      EXPECT_EQ(got_passed, want_passed) << round << " " << q;
      EXPECT_EQ(got_rejected, want_rejected) << round << " " << q;
    }
  }
  const size_t n = 1200, dim = 384;
  PointStore s = unit_store(n, dim, 59, true);
  std::vector<uint32_t> members(n);
  for (uint32_t i = 0; i < n; ++i) members[i] = i;
  const AnnBuildParams params = AnnBuildParams::defaults(kMetricCosine);
  std::vector<LocalEdge> plain;
  {
    ScreeningOff off;
    plain = build_cell_graph(0, members, s, params);
  }
  ThreadPool one(1), two(2), four(4), eight(8);
  for (ThreadPool* pool : {&one, &two, &four, &eight}) {
    EXPECT_EQ(build_cell_graph(0, members, s, params, pool), plain) << pool->thread_count() << " threads";
  }
}

}  // namespace
}  // namespace dz::orvex
