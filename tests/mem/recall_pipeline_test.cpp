// The recall pipeline on the engine: keyword and fused ranking end to end,
// request checks in their order, liveness against the clock, supersession,
// rerankers, the pool clamp, and the access table.
#include <cmath>
#include <limits>

#include "mem/embed/reranker.hpp"
#include "mem/engine/memory_shared.hpp"
#include "mem/limits/read_limits.hpp"
#include "recall_fixture.hpp"

namespace dz::mem::testing {
namespace {

constexpr int64_t kDay = 86400LL * 1000000;

TEST_F(RecallTest, KeywordOnlyRankingMatchesBm25OfThePool) {
  const int64_t red = put("r", {"red apple"});
  const int64_t green = put("r", {"green apple pie"});
  auto hits = run("r", text_query("apple pie", 2, {0, 1, 0, 0}));
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(ids_of(*hits), (std::vector<int64_t>{green, red}));
  EXPECT_EQ((*hits)[0].relevance, 1.0f);
  EXPECT_EQ((*hits)[1].relevance, 0.19856808f / 0.8092568f);
  EXPECT_EQ((*hits)[1].relevance, 0.24537091f);
  EXPECT_TRUE((*hits)[0].distance.has_value());
  EXPECT_FALSE((*hits)[0].graph_depth.has_value());
  EXPECT_EQ((*hits)[0].text, "green apple pie");
}

TEST_F(RecallTest, OneAtomThirtyDaysOldFusesToOneAndAHalf) {
  const int64_t t = 1'700'000'000'000'000;
  put("r", {"apple", std::nullopt, 0.9f, t - 30 * kDay});
  RecallQuery q = text_query("apple", 5, {1, 1, 1, 1});
  q.as_of_micros = t;
  auto hits = run("r", q);
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(*(*hits)[0].relevance, 1.5f);
}

TEST_F(RecallTest, RequestChecksInOrder) {
  put("r", {"apple"});
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::string region;
    RecallQuery query;
    const char* expected;
  } cases[] = {
      {"k 0 with an infinite weight", "r", text_query("apple", 0, {inf, 0, 0, 0}), "ok"},
      {"unknown region", "x", text_query("apple", 0), "region 'x' not found (call create_region first)"},
      {"overflowing positive weights", "r", text_query("apple", 1, {3e38f, 3e38f, 0, 0}),
       "recall fusion weights exceed the finite score range"},
      {"overflowing negative weights", "r", text_query("apple", 1, {-3e38f, -3e38f, 0, 0}),
       "recall fusion weights exceed the finite score range"},
      {"opposite huge weights", "r", text_query("apple", 1, {3e38f, -3e38f, 0, 0}), "ok"},
      {"infinite semantic", "r", text_query("apple", 1, {inf, 0, 0, 0}), "recall fusion weight 'semantic' must be finite"},
      {"NaN importance after finite ones", "r", text_query("apple", 1, {1, 0, 0, NAN}),
       "recall fusion weight 'importance' must be finite"},
      {"neither text nor vector", "r", RecallQuery::standard(std::nullopt, 1),
       "recall requires either text or embedding"},
      {"short vector", "r", vector_query(std::vector<float>(7, 1.0f), 1),
       "region 'r' exists with dim 8, embedder has dim 7"},
      {"NaN in the vector", "r", vector_query(vec({1, 0, 0, NAN}), 1),
       "query embedding for region 'r' has a non-finite component at index 3"},
      {"upper-case region name", "R", text_query("apple", 1), "ok"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(error_of(run(c.region, c.query)), c.expected) << c.name;
  }
}

TEST_F(RecallTest, ExpiredAtomsAreNeverHitsWhateverTheAnchor) {
  const int64_t now = unix_now_micros();
  const int64_t live = put("r", {"apple one"});
  put("r", {"apple two", std::nullopt, 0, now - 10 * kDay, now - 1});
  for (std::optional<int64_t> anchor : {std::optional<int64_t>(), std::optional<int64_t>(now - 5 * kDay),
                                        std::optional<int64_t>(now + kDay)}) {
    RecallQuery q = text_query("apple", 10);
    q.as_of_micros = anchor;
    EXPECT_EQ(ids("r", q), (std::vector<int64_t>{live}));
  }
}

TEST_F(RecallTest, SupersededAtomsHideUntilTheirSupersederExpires) {
  const int64_t old_atom = put("r", {"apple old"});
  const int64_t newer = put("r", {"apple new", std::nullopt, 0, std::nullopt, unix_now_micros() + 2'000'000});
  ASSERT_TRUE(link(*engine_, "r", newer, old_atom, EdgeKind::Supersedes, 1.0f, nullptr));
  auto sorted = [](std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(ids("r", text_query("apple", 10)), (std::vector<int64_t>{newer}));
  RecallQuery all = text_query("apple", 10);
  all.include_superseded = true;
  EXPECT_EQ(sorted(ids("r", all)), (std::vector<int64_t>{old_atom, newer}));
  // Once the superseder has expired the old atom is back.
  set_clock_for_testing([] { return std::numeric_limits<int64_t>::max() / 2; });
  auto back = ids("r", text_query("apple", 10));
  set_clock_for_testing(nullptr);
  EXPECT_EQ(back, (std::vector<int64_t>{old_atom}));
}

TEST_F(RecallTest, EmbedderInterruptionIsCancellationNotABackendError) {
  put("r", {"apple"});
  CancelFlag token = CancelFlag::make();
  embedder_->answer = [&](std::span<const std::string_view>) -> Result<std::vector<Embedding>, EmbedError> {
    token.cancel();
    return fail(EmbedError::interrupted());
  };
  auto hits = recall_core(*engine_, "r", text_query("apple", 1), true, true, std::nullopt, token);
  EXPECT_EQ(error_of(hits), "the operation was cancelled");
  embedder_->answer = [&](std::span<const std::string_view>) -> Result<std::vector<Embedding>, EmbedError> {
    return fail(EmbedError::backend("model offline"));
  };
  EXPECT_EQ(error_of(run("r", text_query("apple", 1))), "embedding backend error: model offline");
  embedder_->answer = [&](std::span<const std::string_view>) -> Result<std::vector<Embedding>, EmbedError> {
    return std::vector<Embedding>{};
  };
  EXPECT_EQ(error_of(run("r", text_query("apple", 1))), "embedder returned no vector");
}

TEST_F(RecallTest, HugeKReturnsEveryLiveAtom) {
  std::vector<int64_t> stored;
  for (int i = 0; i < 5; ++i) stored.push_back(put("r", {"atom " + std::to_string(i)}));
  for (uint64_t k : {uint64_t{1} << 61, uint64_t{1} << 62, std::numeric_limits<uint64_t>::max()}) {
    auto got = ids("r", vector_query(vec({1, 1}), k));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, stored) << k;
  }
}

TEST_F(RecallTest, FewerAtomsThanKComeBestFirst) {
  const int64_t far = put("r", {"a", vec({0, 1})});
  const int64_t near = put("r", {"b", vec({1, 0.1f})});
  EXPECT_EQ(ids("r", vector_query(vec({1, 0}), 10, {1, 0, 0, 0})), (std::vector<int64_t>{near, far}));
}

// A reranker that scores passages from a table and counts its calls.
class TableReranker final : public Reranker {
 public:
  std::string_view model_id() const override { return "table"; }
  Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view, std::span<const std::string_view> passages,
                                                           const CancelFlag&) const override {
    ++calls;
    last_passages = passages.size();
    if (answer) return answer(passages);
    std::vector<float> out;
    for (auto p : passages) out.push_back(static_cast<float>(p.size()));
    return out;
  }
  std::function<Result<std::vector<float>, EmbedError>(std::span<const std::string_view>)> answer;
  mutable int calls = 0;
  mutable size_t last_passages = 0;
};

TEST_F(RecallTest, RerankerStrategiesAndRefusals) {
  const int64_t a = put("r", {"apple pie", vec({1, 0})});
  auto reranker = std::make_shared<TableReranker>();
  engine_->set_reranker(std::make_shared<MockReranker>(), RerankStrategy::rrf(20));
  auto hits = run("r", text_query("apple", 1));
  ASSERT_TRUE(hits) << hits.error().display();
  EXPECT_EQ(*(*hits)[0].relevance, 0.1f);
  EXPECT_EQ((*hits)[0].id, a);

  engine_->set_reranker(reranker, RerankStrategy::replace());
  hits = run("r", text_query("apple", 1));
  ASSERT_TRUE(hits);
  EXPECT_EQ(*(*hits)[0].relevance, 9.0f);  // the passage's length

  reranker->answer = [](std::span<const std::string_view> p) -> Result<std::vector<float>, EmbedError> {
    return std::vector<float>(p.size() + 1, 1.0f);
  };
  put("r", {"apple tart"});
  put("r", {"apple cake"});
  put("r", {"apple crumble"});
  reranker->answer = [](std::span<const std::string_view>) -> Result<std::vector<float>, EmbedError> {
    return std::vector<float>(3, 1.0f);
  };
  EXPECT_EQ(error_of(run("r", text_query("apple", 1))),
            "embedding backend error: reranker returned 3 scores for 4 passages");
  reranker->answer = [](std::span<const std::string_view> p) -> Result<std::vector<float>, EmbedError> {
    std::vector<float> s(p.size(), 1.0f);
    s[1] = NAN;
    return s;
  };
  EXPECT_EQ(error_of(run("r", text_query("apple", 1))),
            "embedding backend error: reranker returned a non-finite score for passage 1");

  // An unusable Rrf constant fails every recall that may rerank, even one
  // that never calls the reranker.
  reranker->answer = nullptr;
  reranker->calls = 0;
  engine_->set_reranker(reranker, RerankStrategy::rrf(1e-40f));
  const char* range = "reranker RRF constant exceeds the finite score range for 2 contributing rankings";
  EXPECT_EQ(error_of(run("r", text_query("apple", 1))), range);
  EXPECT_EQ(error_of(run("r", vector_query(vec({1}), 1))), range);
  for (float bad : {0.0f, -1.0f, NAN, std::numeric_limits<float>::infinity()}) {
    engine_->set_reranker(reranker, RerankStrategy::rrf(bad));
    EXPECT_EQ(error_of(run("r", vector_query(vec({1}), 1))),
              "reranker RRF constant must be finite and greater than zero");
  }
  EXPECT_EQ(reranker->calls, 0);
  // Memory evolution's neighbour search never looks at the reranker.
  EXPECT_TRUE(recall_core(*engine_, "r", text_query("apple", 1), false, false, std::nullopt, CancelFlag()));

  engine_->set_reranker(reranker, RerankStrategy::rrf(20));
  EXPECT_TRUE(run("r", vector_query(vec({1}), 1)));
  EXPECT_EQ(reranker->calls, 0);  // an embedding-only recall never reranks
  engine_->clear_reranker();
  EXPECT_TRUE(run("r", text_query("apple", 1)));
  EXPECT_EQ(reranker->calls, 0);
}

TEST_F(RecallTest, AtMost256PassagesReachTheReranker) {
  std::vector<AtomInput> batch;
  for (int i = 0; i < 257; ++i) batch.push_back(atom("apple " + std::to_string(i)));
  ASSERT_TRUE(remember_batch(*engine_, "r", batch));
  auto reranker = std::make_shared<TableReranker>();
  engine_->set_reranker(reranker, RerankStrategy::replace());
  auto hits = run("r", text_query("apple", 300));
  ASSERT_TRUE(hits) << hits.error().display();
  EXPECT_EQ(reranker->last_passages, 256u);
  EXPECT_EQ(hits->size(), 256u);
}

TEST_F(RecallTest, AccessTableCountsRecallsThroughEveryEngine) {
  const int64_t a = put("r", {"apple"});
  auto second = MemoryEngine::open(db_);
  ASSERT_TRUE(second);
  auto resolved = engine_->resolve_region("r");
  ASSERT_TRUE(resolved);
  (*second)->shared()->bind("r", *engine_->shared()->find_attached("r")).reset();
  ASSERT_TRUE(run("r", text_query("apple", 1)));
  const int64_t before_second = unix_now_micros();
  ASSERT_TRUE(recall(**second, "r", text_query("apple", 1)));
  AtomAccessTable& table = MemoryShared::of(*db_)->atom_access;
  auto entry = table.entry(resolved->region_id, a);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->recall_count, 2u);
  EXPECT_GE(entry->last_recalled_micros, before_second);
  // The neighbour search of memory evolution leaves the table alone.
  ASSERT_TRUE(recall_core(*engine_, "r", text_query("apple", 1), false, false, std::nullopt, CancelFlag()));
  EXPECT_EQ(table.entry(resolved->region_id, a)->recall_count, 2u);
}

TEST_F(RecallTest, TrippedTokenStopsBeforeTheRegionIsLookedUp) {
  put("r", {"apple"});
  CancelFlag token = CancelFlag::make();
  db_->set_cancel(token);
  token.cancel();
  EXPECT_EQ(error_of(run("no such region", text_query("apple", 1))), "the operation was cancelled");
  EXPECT_EQ(error_of(run("r", text_query("apple", 1))), "the operation was cancelled");
  db_->set_cancel(CancelFlag());
  EXPECT_EQ(error_of(run("r", text_query("apple", 1))), "ok");
  // A token tripped by the reranker ends the recall as cancelled, whatever
  // the reranker answered.
  auto stop = std::make_shared<TableReranker>();
  CancelFlag during = CancelFlag::make();
  stop->answer = [&](std::span<const std::string_view> p) -> Result<std::vector<float>, EmbedError> {
    during.cancel();
    return std::vector<float>(p.size(), 1.0f);
  };
  engine_->set_reranker(stop, RerankStrategy::replace());
  EXPECT_EQ(error_of(recall_core(*engine_, "r", text_query("apple", 1), true, true, std::nullopt, during)),
            "the operation was cancelled");
  EXPECT_EQ(MemoryShared::of(*db_)->atom_access.entry(1, 1)->recall_count, 1u);  // the one good recall
}

TEST_F(RecallTest, ReturnedHitsAreChargedAgainstTheReadLimit) {
  put("r", {"apple pie"});
  put("r", {"apple"});
  auto budget = std::make_shared<ReadLimitBudget>();
  budget->remaining.store(1000);
  budget->per_value_limit = 20;  // "apple pie" + kind "f" + null payload = 30 bytes
  {
    ReadLimitScope scope(ReadLimitKind::ReturnedItems, budget);
    auto r = run("r", text_query("apple", 2, {0, 1, 0, 0}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(MemoryErrorKind::ReadLimitExceeded)) << r.error().display();
  }
  budget->per_value_limit = 1000;
  {
    ReadLimitScope scope(ReadLimitKind::ReturnedItems, budget);
    ASSERT_TRUE(run("r", text_query("apple", 2)));
  }
  EXPECT_LT(budget->remaining.load(), 1000u);
  // The candidate rows are charged as rows read.
  auto rows_budget = std::make_shared<ReadLimitBudget>();
  rows_budget->remaining.store(25);
  rows_budget->per_value_limit = 1000;
  ReadLimitScope scope(ReadLimitKind::RowsRead, rows_budget);
  auto r = run("r", text_query("apple", 2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(MemoryErrorKind::ReadLimitExceeded)) << r.error().display();
}

}  // namespace
}  // namespace dz::mem::testing
