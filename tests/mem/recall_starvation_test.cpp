// A small region far from the query must not starve behind a big region
// near it in the same atom table: the region condition sits inside the
// vector search, never after a global top-k.
#include <algorithm>
#include <random>

#include "mem/recall/candidates.hpp"
#include "recall_fixture.hpp"

namespace dz::mem::testing {
namespace {

// Twice the pool: a global top-k cut before the region filter would hold
// only the big region's atoms.
constexpr int kBig = 8192;
constexpr int kSmall = 40;

float cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * double(b[i]);
    na += double(a[i]) * double(a[i]);
    nb += double(b[i]) * double(b[i]);
  }
  return float(1.0 - dot / (std::sqrt(na) * std::sqrt(nb)));
}

TEST_F(RecallTest, SmallRegionIsNotStarvedByABigOneNearTheQuery) {
  ASSERT_EQ(exec("UPDATE memory_meta SET value = 3 WHERE key = 'next_region_id'"), "ok");
  auto mock = std::make_shared<MockEmbedder>(8, EmbeddingMetric::Cosine);
  ASSERT_TRUE(engine_->create_region("big", mock));
  ASSERT_TRUE(engine_->create_region("small", mock));
  std::mt19937_64 rng(38);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  const std::vector<float> q = vec({1});
  std::vector<AtomInput> big;
  for (int i = 0; i < kBig; ++i) {
    AtomInput a = atom("near");
    a.embedding = vec({1, noise(rng), noise(rng), noise(rng)});
    big.push_back(std::move(a));
  }
  ASSERT_TRUE(remember_batch(*engine_, "big", big));

  const int64_t now = unix_now_micros();
  std::vector<AtomInput> small;
  std::vector<std::vector<float>> small_vectors;
  for (int i = 0; i < kSmall; ++i) {
    AtomInput a = atom("far");
    a.embedding = vec({-0.5f + noise(rng) * 10, 1, noise(rng) * 10, 0.5f});
    // Ten carry the tag; three of those expire.
    a.payload = *json::json_from_str(i % 4 == 0 ? R"({"keep": true})" : R"({"keep": false})");
    if (i % 4 == 0 && i < 12) a.expires_at = now + 1'000'000;
    small_vectors.push_back(*a.embedding);
    small.push_back(std::move(a));
  }
  auto small_ids = remember_batch(*engine_, "small", small);
  ASSERT_TRUE(small_ids);

  // The oracle over the small region alone: semantic weight only.
  std::vector<std::pair<float, int64_t>> by_distance;
  for (int i = 0; i < kSmall; ++i) by_distance.emplace_back(cosine_distance(small_vectors[i], q), (*small_ids)[i]);
  float dmin = by_distance[0].first, dmax = dmin;
  for (auto [d, id] : by_distance) {
    dmin = std::min(dmin, d);
    dmax = std::max(dmax, d);
  }
  std::vector<std::pair<float, int64_t>> by_relevance;
  for (auto [d, id] : by_distance) by_relevance.emplace_back((dmax - d) / std::max(dmax - dmin, 1.1920929e-7f), id);
  std::sort(by_relevance.begin(), by_relevance.end(),
            [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<int64_t> expected;
  for (int i = 0; i < 10; ++i) expected.push_back(by_relevance[i].second);
  EXPECT_EQ(ids("small", vector_query(q, 10, {1, 0, 0, 0})), expected);

  // A payload filter and expiries leave seven: exactly those come back.
  set_clock_for_testing([] { return std::numeric_limits<int64_t>::max() / 4; });
  RecallQuery filtered = vector_query(q, 10, {1, 0, 0, 0});
  filtered.payload_filter = *json::json_from_str(R"({"keep": true})");
  auto kept = ids("small", filtered);
  set_clock_for_testing(nullptr);
  std::sort(kept.begin(), kept.end());
  std::vector<int64_t> survivors;
  for (int i = 12; i < kSmall; i += 4) survivors.push_back((*small_ids)[i]);
  EXPECT_EQ(kept, survivors);

  // The candidate statement runs as an ANN top-k with the filters inside.
  auto region = engine_->resolve_region("small");
  ASSERT_TRUE(region);
  auto statement = build_candidate_statement(*region, filtered, q, unix_now_micros());
  ASSERT_TRUE(statement);
  auto plan = sql()->query("EXPLAIN " + statement->sql, statement->params);
  ASSERT_TRUE(plan) << plan.error().display();
  std::string text;
  for (const auto& row : plan->rows) {
    for (const auto& cell : row) {
      if (cell.is(sql::ValueKind::Text)) text += std::string(cell.as_text()) + "\n";
    }
  }
  EXPECT_NE(text.find("ANN TOP-K (approximate index)"), std::string::npos) << text;
}

// Atoms without a distance to the query (a zero embedding under cosine, or
// every atom under a zero query) are no candidates: the SQL engine ranks
// such rows first, so the candidate statement keeps them out itself, and
// still runs as an ANN top-k.
TEST_F(RecallTest, AtomsWithoutADistanceAreNoCandidates) {
  auto mock = std::make_shared<MockEmbedder>(8, EmbeddingMetric::Cosine);
  ASSERT_TRUE(engine_->create_region("r", mock));
  std::vector<AtomInput> atoms;
  for (int i = 0; i < 30; ++i) {
    AtomInput a = atom("t");
    a.embedding = i % 3 == 0 ? vec({1, float(i)}) : std::vector<float>(8, 0.0f);
    atoms.push_back(std::move(a));
  }
  ASSERT_TRUE(remember_batch(*engine_, "r", atoms));
  auto region = engine_->resolve_region("r");
  ASSERT_TRUE(region);
  for (const auto& [q, count] : {std::pair{vec({1}), size_t(10)}, std::pair{std::vector<float>(8, 0.0f), size_t(0)}}) {
    auto statement = build_candidate_statement(*region, vector_query(q, 10), q, unix_now_micros());
    ASSERT_TRUE(statement);
    for (const std::string& text : {statement->sql, statement->sql_without_superseded_check}) {
      if (text.empty()) continue;
      SCOPED_TRACE(text);
      auto rows = sql()->query(text, statement->params);
      ASSERT_TRUE(rows) << rows.error().display();
      EXPECT_EQ(rows->rows.size(), count);
      for (const auto& row : rows->rows) EXPECT_TRUE(row[8].is(sql::ValueKind::Real));
      auto plan = sql()->query("EXPLAIN " + text, statement->params);
      ASSERT_TRUE(plan) << plan.error().display();
      EXPECT_EQ(std::string(plan->rows[0][0].as_text()).substr(0, 9), "ANN TOP-K");
    }
  }
}

}  // namespace
}  // namespace dz::mem::testing
