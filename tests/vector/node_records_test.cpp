// The walk's side-by-side records of codes and rows: every row and code reads
// back exactly as the graph and the codes hold them (rows far longer than
// the mean included), and so do the rows turned around, and the first walks of a loaded index, started on
// several threads at once, agree with walks over the built index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "ann_fixture.hpp"
#include "vector/orvex/construct.hpp"
#include "vector/orvex/node_records.hpp"
#include "vector/orvex/search.hpp"

namespace dz::orvex {
namespace {

CsrGraph graph_of(const std::vector<std::vector<uint32_t>>& rows) {
  std::vector<uint32_t> offsets{0}, neighbors;
  for (const auto& r : rows) {
    neighbors.insert(neighbors.end(), r.begin(), r.end());
    offsets.push_back(static_cast<uint32_t>(neighbors.size()));
  }
  return CsrGraph::from_parts(std::move(offsets), std::move(neighbors), rows.size()).value();
}

Sq8Codes codes_of(size_t n, size_t dim, std::mt19937_64& rng) {
  ZeroizedBytes codes;
  for (size_t i = 0; i < n * dim; ++i) codes.push_back(static_cast<uint8_t>(rng()));
  return Sq8Codes::from_parts(std::move(codes), Zeroizing<float>(dim, 0.0f), Zeroizing<float>(dim, 1.0f), dim)
      .value();
}

TEST(NodeRecords, RowsAndCodesReadBackExactly) {
  struct Case {
    const char* name;
    size_t n, dim;
    size_t usual_degree;               // rows of 0 .. usual_degree ids
    std::vector<size_t> long_rows;     // points whose rows hold every other point
    bool codes;
  };
  const Case cases[] = {
      {"ordinary rows, dim 64", 300, 64, 50, {}, true},
      {"odd dimension", 200, 3, 20, {}, true},
      {"dimension past a line", 150, 130, 12, {}, true},
      {"rows far above the mean", 400, 16, 6, {0, 17, 399}, true},
      {"no edges", 50, 8, 0, {}, true},
      {"no codes", 120, 8, 30, {5}, false},
  };
  std::mt19937_64 rng(42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint32_t>> rows(c.n);
    for (size_t p = 0; p < c.n; ++p) {
      const bool full = std::find(c.long_rows.begin(), c.long_rows.end(), p) != c.long_rows.end();
      for (uint32_t q = 0; q < c.n; ++q) {
        if (q != p && (full || rng() % c.n < c.usual_degree)) rows[p].push_back(q);
      }
    }
    const CsrGraph graph = graph_of(rows);
    const Sq8Codes sq8 = c.codes ? codes_of(c.n, c.dim, rng) : Sq8Codes::empty(c.dim).value();
    const NodeRecords records(graph, sq8);
    ASSERT_EQ(records.has_codes(), c.codes);
    // The rows turned around: the points naming q, ascending.
    std::vector<std::vector<uint32_t>> named_by(c.n);
    for (uint32_t p = 0; p < c.n; ++p) {
      for (uint32_t q : rows[p]) named_by[q].push_back(p);
    }
    for (uint32_t p = 0; p < c.n; ++p) {
      auto got = records.row(p);
      ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end()), rows[p]) << "row " << p;
      auto naming = records.named_by().of(p);
      ASSERT_EQ(std::vector<uint32_t>(naming.begin(), naming.end()), named_by[p]) << "named by " << p;
      if (c.codes) {
        ASSERT_EQ(std::memcmp(records.code(p), sq8.point(p).data(), c.dim), 0) << "code " << p;
      }
    }
  }
}

// The parts of a built index without its walk records, as a loader
// assembles them.
OrvexIndex as_loaded(OrvexIndex built) {
  OrvexIndex out;
  out.store = std::move(built.store);
  out.partition = std::move(built.partition);
  out.graph = std::move(built.graph);
  out.medoids = std::move(built.medoids);
  out.point_cell = std::move(built.point_cell);
  out.original_ids = std::move(built.original_ids);
  out.sq8 = std::move(built.sq8);
  out.binary = std::move(built.binary);
  out.cosine_norms = std::move(built.cosine_norms);
  out.params = built.params;
  out.global_medoid = built.global_medoid;
  return out;
}

TEST(NodeRecords, FirstWalksOnManyThreadsAgreeWithABuiltIndex) {
  auto build = [] {
    vector::testing::Dataset d = vector::testing::make_dataset({.n = 2500, .dim = 16, .clusters = 6, .seed = 3});
    ZeroizedFloats flat;
    for (const auto& r : d.vectors) flat.append(r);
    AnnBuildParams p = AnnBuildParams::defaults(kMetricL2);
    p.exact_threshold = 300;
    p.m_local = 16;
    return OrvexIndex::build(PointStore::create(std::move(flat), 16, {}).value(), p).value();
  };
  const OrvexIndex built = build();
  const OrvexIndex loaded = as_loaded(build());
  std::mt19937_64 rng(11);
  std::normal_distribution<float> g(0.0f, 8.0f);
  std::vector<std::vector<float>> queries(32, std::vector<float>(16));
  for (auto& q : queries) {
    for (auto& x : q) x = g(rng);
  }
  const std::vector<uint64_t> cells = {0};
  std::vector<std::vector<SearchCandidate>> want;
  for (const auto& q : queries) want.push_back(graph_search(built, q, cells, 10, 24));
  // Six threads start walking the loaded index at once: the first ones make
  // its records while the others wait for them.
  std::vector<int> mismatches(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < queries.size(); i += 3) mismatches[t] += graph_search(loaded, queries[i], cells, 10, 24) != want[i];
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

}  // namespace
}  // namespace dz::orvex
