// Building the handle: input checks in their fixed order, row-id mapping and
// the errors of the library passing through.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "ann_fixture.hpp"
#include "vector/ann.hpp"

namespace dz::vector {
namespace {

AnnBuildRow row(std::vector<float> v, uint64_t id, std::vector<uint32_t> attrs = {}) {
  AnnBuildRow r;
  r.vector = orvex::ZeroizedFloats(std::move(v));
  r.row_id = id;
  r.attributes = std::move(attrs);
  return r;
}

std::vector<AnnBuildRow> rows(std::initializer_list<std::pair<uint64_t, size_t>> spec) {
  std::vector<AnnBuildRow> out;
  for (auto [id, len] : spec) out.push_back(row(std::vector<float>(len, 1.0f), id));
  return out;
}

TEST(AnnBuild, ErrorsInTheirFixedOrder) {
  struct Case {
    const char* name;
    std::vector<AnnBuildRow> rows;
    size_t attribute_count;
    uint16_t dim;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"no rows", {}, 3, 4, "ANN build requires at least one row"});
  cases.push_back({"duplicates report the smallest", rows({{5, 4}, {3, 4}, {5, 4}, {3, 4}}), 0, 4,
                   "ANN build contains duplicate row_id 3"});
  cases.push_back({"validation before duplicates", rows({{7, 4}, {7, 4}, {9, 3}}), 0, 4,
                   "ANN build vector dim mismatch: expected 4, got 3 for row_id 9"});
  {
    std::vector<AnnBuildRow> r;
    r.push_back(row({1, 2, 3, 4}, 1, {0}));
    r.push_back(row({1, 2, 3}, 2, {}));  // both faults: the dimension wins
    cases.push_back({"dimension before arity", std::move(r), 1, 4,
                     "ANN build vector dim mismatch: expected 4, got 3 for row_id 2"});
  }
  {
    std::vector<AnnBuildRow> r;
    r.push_back(row({1, 2}, 1, {0, 0}));
    cases.push_back({"arity", std::move(r), 1, 2, "ANN build attribute arity mismatch: expected 1, got 2 for row_id 1"});
  }
  {
    std::vector<AnnBuildRow> r;
    r.push_back(row({1, std::numeric_limits<float>::infinity()}, 1));
    cases.push_back({"library error passes through", std::move(r), 0, 2,
                     "ORVEX rejected the index: invalid input: vector value at flat index 1 must be finite with "
                     "absolute magnitude at most " +
                         orvex::fmt_double(orvex::value_bound(2)) + " for dimension 2, got inf"});
  }
  cases.push_back({"zero dimension", rows({{1, 0}}), 0, 0,
                   "ORVEX rejected the index: invalid input: vector dimension must be greater than zero"});
  for (auto& c : cases) {
    auto r = AnnIndex::build(std::move(c.rows), c.attribute_count, 0, c.dim);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.message) << c.name;
  }
}

AnnBuildColumns columns_of(const testing::Dataset& d) {
  AnnBuildColumns c;
  c.attributes.resize(d.attribute_count);
  for (size_t i = 0; i < d.size(); ++i) {
    c.vectors.append(d.vectors[i]);
    c.row_ids.push_back(d.row_ids[i]);
    for (size_t a = 0; a < d.attribute_count; ++a) c.attributes[a].push_back(d.attributes[i][a]);
  }
  return c;
}

// The column form builds the index the row form builds, bit for bit, from
// ids in any order (shuffled, ascending as a key walk gives them), under
// every metric, in one cell or several; and fails as the row form fails.
TEST(AnnBuild, ColumnsBuildWhatRowsBuild) {
  for (uint8_t metric : {0, 1, 2}) {
    for (size_t attributes : {0, 2}) {
      for (bool ascending : {false, true}) {
        testing::Dataset d = testing::make_dataset(
            {.n = 300, .dim = 6, .metric = metric, .attribute_count = attributes, .cardinality = 2, .seed = 9});
        if (ascending) std::sort(d.row_ids.begin(), d.row_ids.end());
        const std::string name = "metric " + std::to_string(metric) + " attributes " + std::to_string(attributes) +
                                 (ascending ? " ascending" : " shuffled");
        AnnIndex rows = testing::build_index(d);
        auto built = AnnIndex::build(columns_of(d), attributes, metric, 6);
        ASSERT_TRUE(built) << name << ": " << built.error().display();
        EXPECT_EQ(built->external_row_ids(), rows.external_row_ids()) << name;
        EXPECT_EQ(built->index().store.vectors().vec(), rows.index().store.vectors().vec()) << name;
        EXPECT_EQ(built->index().store.attributes(), rows.index().store.attributes()) << name;
        EXPECT_EQ(built->max_row_id(), rows.max_row_id()) << name;
        for (size_t q = 0; q < 5; ++q) {
          auto a = built->search(d.vectors[q * 31], 10, 10, {});
          auto b = rows.search(d.vectors[q * 31], 10, 10, {});
          ASSERT_TRUE(a && b) << name;
          EXPECT_EQ(*a, *b) << name;
        }
      }
    }
  }

  struct Case {
    const char* name;
    AnnBuildColumns columns;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"no rows", {}, "ANN build requires at least one row"});
  {
    AnnBuildColumns c;
    for (uint64_t id : {5, 3, 5, 3}) {
      c.vectors.append(std::vector<float>(4, 1.0f));
      c.row_ids.push_back(id);
    }
    cases.push_back({"duplicates report the smallest", std::move(c), "ANN build contains duplicate row_id 3"});
  }
  {
    AnnBuildColumns c;
    for (uint64_t id : {7, 7}) {
      c.vectors.append(std::vector<float>(4, 1.0f));
      c.row_ids.push_back(id);
    }
    c.first_wrong_width.emplace(9, 3);
    cases.push_back({"a row of another width before duplicates", std::move(c),
                     "ANN build vector dim mismatch: expected 4, got 3 for row_id 9"});
  }
  {
    AnnBuildColumns c;
    c.first_wrong_width.emplace(2, 5);
    cases.push_back({"only rows of another width", std::move(c),
                     "ANN build vector dim mismatch: expected 4, got 5 for row_id 2"});
  }
  {
    AnnBuildColumns c;
    c.vectors.append(std::vector<float>{1, std::numeric_limits<float>::infinity(), 0, 0});
    c.row_ids.push_back(1);
    cases.push_back({"library error passes through", std::move(c),
                     "ORVEX rejected the index: invalid input: vector value at flat index 1 must be finite with "
                     "absolute magnitude at most " +
                         orvex::fmt_double(orvex::value_bound(4)) + " for dimension 4, got inf"});
  }
  for (auto& c : cases) {
    EXPECT_EQ(c.columns.empty(), c.message == "ANN build requires at least one row") << c.name;
    auto r = AnnIndex::build(std::move(c.columns), 0, 0, 4);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.message) << c.name;
  }
}

TEST(AnnBuild, SearchInputErrors) {
  testing::Dataset d = testing::make_dataset({.n = 20, .dim = 4, .attribute_count = 1});
  AnnIndex ix = testing::build_index(d);
  std::vector<float> q3 = {1, 2, std::nanf("")};
  EXPECT_EQ(ix.search(q3, 5, 10, {}).error().display(),
            "invalid input: query dimension 3 does not match index dimension 4");
  std::vector<float> q = {0, 0, 0, 0};
  std::vector<orvex::FilterTerm> bad = {{1, {0}}};
  EXPECT_EQ(ix.search(q, 5, 10, bad).error().display(),
            "invalid input: attribute index 1 is out of range for 1 attributes");
  // The largest f32 within the value bound passes; the next one is refused.
  float edge = float(orvex::value_bound(4));
  if (double(edge) > orvex::value_bound(4)) edge = std::nextafter(edge, 0.0f);
  std::vector<float> ok = {edge, 0, 0, 0};
  EXPECT_TRUE(ix.search(ok, 1, 1, {}));
  std::vector<float> over = {std::nextafter(edge, INFINITY), 0, 0, 0};
  auto e = ix.search(over, 1, 1, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "invalid input: query value at flat index 0 must be finite with absolute magnitude at most " +
                                     orvex::fmt_double(orvex::value_bound(4)) + " for dimension 4, got " +
                                     orvex::fmt_float(over[0]));
  // Points obey the same bound.
  std::vector<AnnBuildRow> pts;
  pts.push_back(row({edge, 0, 0, 0}, 1));
  EXPECT_TRUE(AnnIndex::build(std::move(pts), 0, 0, 4));
  pts.clear();
  pts.push_back(row({over[0], 0, 0, 0}, 1));
  EXPECT_FALSE(AnnIndex::build(std::move(pts), 0, 0, 4));
}

TEST(AnnBuild, MRandomAndGraphParameterChecks) {
  using orvex::AnnBuildParams;
  for (uint64_t m : {0, 4, 6}) {
    AnnBuildParams p;
    p.m_random = m;
    EXPECT_TRUE(orvex::validate_build_params(p)) << m;
  }
  for (uint64_t m : {1, 2, 3, 5}) {
    AnnBuildParams p;
    p.m_random = m;
    EXPECT_EQ(orvex::validate_build_params(p).error().display(),
              "invalid input: m_random must be 0 or an even value of at least 4");
  }
  AnnBuildParams p;
  p.m_greedy = 1ull << 32;
  EXPECT_EQ(orvex::validate_build_params(p).error().display(),
            "overflow: m_greedy=4294967296 exceeds the maximum representable graph parameter 4294967295");
  p = {};
  p.m_local = 0;
  p.m_random = 3;
  EXPECT_EQ(orvex::validate_build_params(p).error().display(), "invalid input: m_local must be greater than zero");
  p = {};
  p.alpha = -0.0f;
  EXPECT_TRUE(orvex::validate_build_params(p));
  p.alpha = -1e-45f;
  EXPECT_FALSE(orvex::validate_build_params(p));
  p = {};
  p.vamana_alpha = 0.99999994f;
  EXPECT_FALSE(orvex::validate_build_params(p));
  p = {};
  p.sigma_low = 0.2f;
  p.sigma_high = 0.1f;
  EXPECT_FALSE(orvex::validate_build_params(p));
  p = {};
  p.sigma_low = p.sigma_high = 1.0f;
  EXPECT_TRUE(orvex::validate_build_params(p));
  p = {};
  p.cross_cell_exact_ranking_limit = 8193;
  EXPECT_EQ(orvex::validate_build_params(p).error().display(),
            "invalid input: cross_cell_exact_ranking_limit must be between 0 and 8192");
  AnnBuildParams g;
  EXPECT_FALSE(orvex::wants_global_graph(g, 1000000, 50));
  g.sigma_high = 0.01f;
  EXPECT_TRUE(orvex::wants_global_graph(g, 20001, 2));
  EXPECT_FALSE(orvex::wants_global_graph(g, 20000, 2));
}

TEST(AnnBuild, RowIdsMapThroughTheInternalOrder) {
  // Descending input builds the same index as ascending input.
  testing::Dataset d = testing::make_dataset({.n = 50, .dim = 3, .attribute_count = 2, .cardinality = 2});
  AnnIndex a = testing::build_index(d);
  testing::Dataset rev = d;
  std::reverse(rev.vectors.begin(), rev.vectors.end());
  std::reverse(rev.row_ids.begin(), rev.row_ids.end());
  std::reverse(rev.attributes.begin(), rev.attributes.end());
  AnnIndex b = testing::build_index(rev);
  EXPECT_EQ(a.external_row_ids(), b.external_row_ids());
  EXPECT_EQ(a.index().store.vectors().vec(), b.index().store.vectors().vec());
  EXPECT_EQ(a.max_row_id(), *std::max_element(d.row_ids.begin(), d.row_ids.end()));
  // Each internal point carries its own row's vector and attributes.
  for (size_t p = 0; p < a.size(); ++p) {
    size_t i = std::find(d.row_ids.begin(), d.row_ids.end(), a.external_row_ids()[p]) - d.row_ids.begin();
    auto v = a.index().store.vector(p);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), d.vectors[i].begin()));
    for (size_t k = 0; k < 2; ++k) EXPECT_EQ(a.index().store.attributes()[k][p], d.attributes[i][k]);
  }
  // No attributes: one all-zero column.
  testing::Dataset plain = testing::make_dataset({.n = 5, .dim = 2});
  AnnIndex c = testing::build_index(plain);
  ASSERT_EQ(c.index().store.attributes().size(), 1u);
  EXPECT_EQ(c.index().store.attributes()[0], std::vector<uint32_t>(5, 0));

  // Positions asked for by ascending row id: the last position of a
  // repeated id, none for an id the sequence lacks.
  std::vector<uint64_t> ids = {7, 9, 7, 4};
  AscendingRowIdPositions positions(ids);
  EXPECT_EQ(positions.next(4), std::optional<uint32_t>(3));
  EXPECT_EQ(positions.next(5), std::nullopt);
  EXPECT_EQ(positions.next(7), std::optional<uint32_t>(2));
  EXPECT_EQ(positions.next(9), std::optional<uint32_t>(1));
  EXPECT_EQ(positions.next(10), std::nullopt);
}

}  // namespace
}  // namespace dz::vector
