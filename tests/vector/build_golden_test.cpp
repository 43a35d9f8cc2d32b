// Frozen digests of whole index builds above the exact threshold: the graph
// (every node's list in order), the cells and medoids, the SQ8 codes and the
// segment bytes, for L2 and cosine, one cell and two, on one thread and on
// pools that split a cell's passes or spread the cells. A construction
// change that alters any stored byte, or that makes the result depend on
// the pool, shows up here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "ann_fixture.hpp"
#include "base/cancel_flag.hpp"
#include "base/hash.hpp"
#include "base/thread_pool.hpp"
#include "vector/ann.hpp"
#include "vector/orvex/construct.hpp"
#include "vector/orvex/construct_steps.hpp"
#include "vector/segment.hpp"

namespace dz::vector {
namespace {

struct Digests {
  uint64_t graph = 0, cells = 0, sq8 = 0, segment = 0;
  bool operator==(const Digests&) const = default;
};

template <typename T>
void hash_all(Blake3& h, const T& v) {
  const uint64_t n = v.size();
  h.update(&n, sizeof n);
  h.update(v.data(), v.size() * sizeof(v[0]));
}

uint64_t head(const Blake3& h) {
  auto d = h.finalize();
  uint64_t x;
  std::memcpy(&x, d.data(), sizeof x);
  return x;
}

Digests digests_of(const AnnIndex& ix) {
  const orvex::OrvexIndex& o = ix.index();
  Digests out;
  Blake3 g;
  hash_all(g, o.graph.offsets);
  hash_all(g, o.graph.neighbors);
  out.graph = head(g);
  Blake3 c;
  for (const auto& cell : o.partition.cells) {
    hash_all(c, cell.key);
    hash_all(c, cell.members);
  }
  hash_all(c, o.medoids);
  hash_all(c, o.original_ids);
  const uint32_t global = o.global_medoid;
  c.update(&global, sizeof global);
  out.cells = head(c);
  Blake3 q;
  q.update(o.sq8.codes.data(), o.sq8.codes.size());
  q.update(o.sq8.mins.data(), o.sq8.mins.size() * sizeof(float));
  q.update(o.sq8.scales.data(), o.sq8.scales.size() * sizeof(float));
  out.sq8 = head(q);
  auto seg = encode_ann_segment(ix, nullptr).value();
  Blake3 s;
  s.update(seg.data(), seg.size());
  out.segment = head(s);
  return out;
}

std::string show(const Digests& d) {
  return "{" + std::to_string(d.graph) + "ull, " + std::to_string(d.cells) + "ull, " + std::to_string(d.sq8) +
         "ull, " + std::to_string(d.segment) + "ull}";
}

struct Case {
  uint8_t metric;
  size_t attributes;  // 0: one cell; 1 of cardinality 2: two cells
  Digests want;
};

TEST(BuildGolden, IndexesAboveTheExactThresholdArePinned) {
  const Case cases[] = {
      {orvex::kMetricL2, 0,
       {10343472155080342050ull, 11061056893325864642ull, 16199444257144846130ull,
        5747977888534044617ull}},
      {orvex::kMetricL2, 1,
       {17676511428787926149ull, 10994747873851618235ull, 4501811502089085309ull,
        2184335203058447129ull}},
      {orvex::kMetricCosine, 0,
       {8908647727088510172ull, 2902272731831745300ull, 15153789695313166849ull,
        7120076784730743126ull}},
      {orvex::kMetricCosine, 1,
       {5627453771614650876ull, 12412277868647905489ull, 4713622998391114663ull,
        18001112615532777946ull}},
  };
  // One thread; two (two cells take a thread each, one cell splits its
  // passes); four (every cell splits its passes).
  ThreadPool one(1), two(2), four(4);
  for (const Case& c : cases) {
    const testing::Dataset d =
        testing::make_dataset({.n = 21000, .dim = 12, .metric = c.metric, .attribute_count = c.attributes,
                               .cardinality = 2, .clusters = 12, .seed = 715u + c.metric + c.attributes});
    for (ThreadPool* pool : {&one, &two, &four}) {
      const AnnIndex ix = testing::build_index(d, pool);
      ASSERT_EQ(ix.index().partition.cells.size(), c.attributes == 0 ? 1u : 2u);
      ASSERT_GT(ix.index().graph.edge_count(), 0u);
      const Digests got = digests_of(ix);
      EXPECT_EQ(got, c.want) << "metric " << int(c.metric) << ", " << c.attributes << " attributes, "
                             << pool->thread_count() << " threads: " << show(got);
    }
  }
}

// One large cell's graph at the default degree and beam width, at the widths
// embeddings have (384) and at one whose rows end in partial vector blocks
// (100): the distance kernels and the estimates that screen candidates run
// their full-width loops here, which the narrow builds above barely enter.
// One thread, and a pool that batches each pass's searches.
TEST(BuildGolden, WideCellGraphsAtTheDefaultDegreeArePinned) {
  struct WideCase {
    uint8_t metric;
    size_t dim;
    uint64_t want;
  };
  const WideCase cases[] = {
      {orvex::kMetricL2, 384, 2400249227313032232ull},
      {orvex::kMetricCosine, 384, 14086752607775675472ull},
      {orvex::kMetricL2, 100, 3643563902367523619ull},
      {orvex::kMetricCosine, 100, 4420246146847926817ull},
  };
  constexpr size_t kPoints = 1500;
  ThreadPool four(4);
  for (const WideCase& c : cases) {
    const testing::Dataset d = testing::make_dataset(
        {.n = kPoints, .dim = c.dim, .metric = c.metric, .clusters = 10, .seed = 4099u + c.dim + c.metric});
    orvex::ZeroizedFloats flat;
    for (const auto& v : d.vectors) flat.append(v);
    if (c.metric == orvex::kMetricCosine) orvex::normalize_rows(flat.span(), c.dim);
    const orvex::PointStore store = orvex::PointStore::create(std::move(flat), c.dim, {}).value();
    const orvex::AnnBuildParams params = orvex::AnnBuildParams::defaults(c.metric);
    std::vector<uint32_t> members(kPoints);
    for (uint32_t i = 0; i < kPoints; ++i) members[i] = i;
    for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &four}) {
      const auto edges = orvex::build_cell_graph(0, members, store, params, pool);
      Blake3 h;
      hash_all(h, edges);
      EXPECT_EQ(head(h), c.want) << "metric " << int(c.metric) << ", dim " << c.dim << ", "
                                 << (pool != nullptr ? pool->thread_count() : 0) << " threads: " << head(h);
    }
  }
}

// `n` points of independent standard normal coordinates from `seed`,
// scaled onto the unit sphere when `on_sphere`.
orvex::PointStore normal_points(uint64_t seed, size_t n, size_t dim, bool on_sphere) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  orvex::ZeroizedFloats flat;
  std::vector<float> row(dim);
  for (size_t i = 0; i < n; ++i) {
    for (float& x : row) x = g(rng);
    flat.append(row);
  }
  if (on_sphere) orvex::normalize_rows(flat.span(), dim);
  return orvex::PointStore::create(std::move(flat), dim, {}).value();
}

// A cell shaped like an agent's memory region: points drawn uniformly on
// the sphere at an embedding's width, under cosine, where most of a search's
// neighbours are ruled out by their half-precision estimates and a batch of
// eight or more searches sees many of them made again in the serial step.
// The graph must not depend on how the pool splits the passes.
TEST(BuildGolden, SphereCellGraphUnderCosineIsPinned) {
  constexpr size_t kPoints = 6000, kDim = 384;
  const orvex::PointStore store = normal_points(59, kPoints, kDim, true);
  const orvex::AnnBuildParams params = orvex::AnnBuildParams::defaults(orvex::kMetricCosine);
  std::vector<uint32_t> members(kPoints);
  for (uint32_t i = 0; i < kPoints; ++i) members[i] = i;
  ThreadPool eight(8);
  for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &eight}) {
    const auto edges = orvex::build_cell_graph(0, members, store, params, pool);
    Blake3 h;
    hash_all(h, edges);
    EXPECT_EQ(head(h), 8812323757779192883ull) << (pool != nullptr ? pool->thread_count() : 0) << " threads: " << head(h);
  }
}

// A pass on a pool takes each stretch of points one by one or in batches,
// by timing; every sequence of those choices must give the graph the one
// thread gives. Forced here: either way throughout, and the two in turn
// (each switch leaves the other way mid-pass).
TEST(BuildGolden, CellGraphsDoNotDependOnTheInsertionWays) {
  struct WaysReset {
    ~WaysReset() { orvex::set_insertion_ways_for_testing(orvex::InsertionWays::Timed); }
  } reset;
  constexpr size_t kPoints = 2000, kDim = 384;
  ThreadPool four(4);
  for (const uint8_t metric : {orvex::kMetricL2, orvex::kMetricCosine}) {
    const orvex::PointStore store =
        normal_points(61 + metric, kPoints, kDim, metric == orvex::kMetricCosine);
    const orvex::AnnBuildParams params = orvex::AnnBuildParams::defaults(metric);
    std::vector<uint32_t> members(kPoints);
    for (uint32_t i = 0; i < kPoints; ++i) members[i] = i;
    const auto one = orvex::build_cell_graph(0, members, store, params, nullptr);
    for (const auto ways : {orvex::InsertionWays::OneByOne, orvex::InsertionWays::Batched,
                            orvex::InsertionWays::Alternating, orvex::InsertionWays::Timed}) {
      orvex::set_insertion_ways_for_testing(ways);
      EXPECT_EQ(orvex::build_cell_graph(0, members, store, params, &four), one)
          << "metric " << int(metric) << ", ways " << int(ways);
    }
  }
}

// A batch's serial step runs beside the next batch's searches, which read
// the lists it rewrites and are made again when a list they read changed
// after they read it. Small cells, where each step rewrites a large share of
// the lists, on every pool size with batches throughout: the graph must be
// the one-by-one graph, and the same on every run.
TEST(BuildGolden, BatchesSearchedBesideTheSerialStepGiveTheOneByOneGraph) {
  struct WaysReset {
    ~WaysReset() { orvex::set_insertion_ways_for_testing(orvex::InsertionWays::Timed); }
  } reset;
  orvex::set_insertion_ways_for_testing(orvex::InsertionWays::Batched);
  const struct {
    uint8_t metric;
    size_t points, dim;
  } cases[] = {{orvex::kMetricCosine, 1500, 384}, {orvex::kMetricL2, 1200, 100}, {orvex::kMetricCosine, 3000, 64}};
  ThreadPool one(1), two(2), four(4), eight(8);
  for (const auto& c : cases) {
    const orvex::PointStore store = normal_points(71 + c.points, c.points, c.dim, c.metric == orvex::kMetricCosine);
    const orvex::AnnBuildParams params = orvex::AnnBuildParams::defaults(c.metric);
    std::vector<uint32_t> members(c.points);
    for (uint32_t i = 0; i < c.points; ++i) members[i] = i;
    const auto want = orvex::build_cell_graph(0, members, store, params, nullptr);
    for (ThreadPool* pool : {&one, &two, &four, &eight, &eight}) {
      EXPECT_EQ(orvex::build_cell_graph(0, members, store, params, pool), want)
          << "metric " << int(c.metric) << ", " << c.points << " points, " << pool->thread_count() << " threads";
    }
  }
}

// A search borrows its marks from the thread that runs it, and those marks
// outlive the build. A build cut short by a failed search, on a worker in a
// batch or on the calling thread, must leave none of its marks to the next
// build on the same threads.
TEST(BuildGolden, AFailedSearchLeavesTheNextBuildUnchanged) {
  struct Reset {
    ~Reset() {
      orvex::fail_search_for_testing(0);
      orvex::set_insertion_ways_for_testing(orvex::InsertionWays::Timed);
    }
  } reset;
  constexpr size_t kPoints = 2000, kDim = 384;
  const orvex::PointStore store = normal_points(67, kPoints, kDim, true);
  const orvex::AnnBuildParams params = orvex::AnnBuildParams::defaults(orvex::kMetricCosine);
  std::vector<uint32_t> members(kPoints);
  for (uint32_t i = 0; i < kPoints; ++i) members[i] = i;
  const auto one = orvex::build_cell_graph(0, members, store, params, nullptr);
  ThreadPool four(4);
  const struct {
    ThreadPool* pool;
    orvex::InsertionWays ways;
  } cases[] = {{nullptr, orvex::InsertionWays::Timed},
               {&four, orvex::InsertionWays::Batched},
               {&four, orvex::InsertionWays::OneByOne}};
  for (const auto& c : cases) {
    orvex::set_insertion_ways_for_testing(c.ways);
    for (const uint64_t nth : {1u, 1500u, 3900u}) {
      orvex::fail_search_for_testing(nth);
      EXPECT_THROW(orvex::build_cell_graph(0, members, store, params, c.pool), std::bad_alloc);
      orvex::fail_search_for_testing(0);
      EXPECT_EQ(orvex::build_cell_graph(0, members, store, params, c.pool), one)
          << "ways " << int(c.ways) << ", failed at search " << nth;
    }
  }
}

// A build looks at its cancel flag before each stretch of insertions: set,
// the cell's passes stop before their first search (a search that ran would
// throw here) and the handle's build reports the interruption; a flag never
// set changes no edge.
TEST(BuildGolden, ACancelFlagStopsTheBuildBeforeItsNextSearch) {
  struct Reset {
    ~Reset() { orvex::fail_search_for_testing(0); }
  } reset;
  constexpr size_t kPoints = 2000, kDim = 32;
  const orvex::PointStore store = normal_points(71, kPoints, kDim, true);
  const orvex::AnnBuildParams params = orvex::AnnBuildParams::defaults(orvex::kMetricCosine);
  std::vector<uint32_t> members(kPoints);
  for (uint32_t i = 0; i < kPoints; ++i) members[i] = i;
  const auto one = orvex::build_cell_graph(0, members, store, params, nullptr);
  ASSERT_FALSE(one.empty());
  const CancelFlag live = CancelFlag::make();
  const CancelFlag cancelled = CancelFlag::make();
  cancelled.cancel();
  ThreadPool four(4);
  for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &four}) {
    SCOPED_TRACE(pool == nullptr ? "one thread" : "four threads");
    EXPECT_EQ(orvex::build_cell_graph(0, members, store, params, pool, &live), one);
    orvex::fail_search_for_testing(1);
    std::vector<orvex::LocalEdge> stopped;
    EXPECT_NO_THROW(stopped = orvex::build_cell_graph(0, members, store, params, pool, &cancelled));
    EXPECT_TRUE(stopped.empty());
    std::vector<AnnBuildRow> rows(kPoints);
    for (size_t i = 0; i < kPoints; ++i) {
      const float* at = store.vectors().data() + i * kDim;
      rows[i].vector = orvex::ZeroizedFloats(std::vector<float>(at, at + kDim));
      rows[i].row_id = i;
    }
    auto built = AnnIndex::build(std::move(rows), 0, orvex::kMetricCosine, kDim, pool, &cancelled);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind, AnnBuildError::Kind::Interrupted);
    EXPECT_EQ(built.error().display(), "ANN build interrupted");
    orvex::fail_search_for_testing(0);
  }
}

}  // namespace
}  // namespace dz::vector
