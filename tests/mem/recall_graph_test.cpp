// Graph expansion of recall hits and the MMR form, in plaintext and
// encrypted regions.
#include "recall_fixture.hpp"

namespace dz::mem::testing {
namespace {

class RecallGraphTest : public RecallTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string region() const { return GetParam(); }
  RecallQuery expanding(std::vector<float> q, uint64_t k, uint64_t depth, std::vector<EdgeKind> kinds = {}) {
    RecallQuery query = vector_query(std::move(q), k, {1, 0, 0, 0});
    RecallOptions options;
    options.graph_expand = GraphExpansion{std::move(kinds), depth, 0};
    std::move(options).apply_to(query);
    return query;
  }
  void edge(int64_t src, int64_t dst, EdgeKind kind = EdgeKind::Causes) {
    auto r = link(*engine_, region(), src, dst, kind, 1.0f, nullptr);
    ASSERT_TRUE(r) << r.error().display();
  }
};

TEST_P(RecallGraphTest, ExpandsBreadthFirstAfterTheRankedHits) {
  const int64_t a = put(region(), {"a", vec({1, 0})});
  const int64_t b = put(region(), {"b", vec({1, 0.2f})});
  const int64_t c = put(region(), {"c", vec({0, 1})});
  const int64_t d = put(region(), {"d", vec({0, 0, 1})});
  const int64_t other_kind = put(region(), {"o", vec({0, 0, 0, 1})});
  edge(a, c);
  edge(a, b);        // a seed: never added again
  edge(c, d);
  edge(d, a);        // a cycle back to a seed
  edge(b, other_kind, EdgeKind::DerivedFrom);

  // Two ranked hits out of a pool that holds all five atoms.
  auto hits = run(region(), expanding(vec({1, 0.05f}), 2, 1));
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(ids_of(*hits), (std::vector<int64_t>{a, b, c, other_kind}));
  EXPECT_EQ((*hits)[2].graph_depth, 1u);
  EXPECT_FALSE((*hits)[2].relevance.has_value());
  EXPECT_FALSE((*hits)[2].distance.has_value());
  EXPECT_EQ((*hits)[2].text, "c");
  EXPECT_FALSE((*hits)[0].graph_depth.has_value());

  hits = run(region(), expanding(vec({1, 0.05f}), 2, 2));
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids_of(*hits), (std::vector<int64_t>{a, b, c, other_kind, d}));
  EXPECT_EQ((*hits)[4].graph_depth, 2u);

  // A kind filter on edges; the request's kinds filter what is returned but
  // the walk still passes through.
  EXPECT_EQ(ids(region(), expanding(vec({1, 0.05f}), 2, 2, {EdgeKind::DerivedFrom})),
            (std::vector<int64_t>{a, b, other_kind}));
  EXPECT_EQ(ids(region(), expanding(vec({1, 0.05f}), 2, 0)), (std::vector<int64_t>{a, b}));
}

TEST_P(RecallGraphTest, KindsAndPayloadFilterApplyToExpandedAtoms) {
  const int64_t a = put(region(), {"a", vec({1, 0}), 0, std::nullopt, std::nullopt, "k1", R"({"tag": 1})"});
  const int64_t via = put(region(), {"via", vec({0, 1}), 0, std::nullopt, std::nullopt, "k2", R"({"tag": 1})"});
  const int64_t end = put(region(), {"end", vec({0, 0, 1}), 0, std::nullopt, std::nullopt, "k1", R"({"tag": 1})"});
  const int64_t untagged = put(region(), {"u", vec({0, 0, 0, 1}), 0, std::nullopt, std::nullopt, "k1", R"({"tag": 2})"});
  edge(a, via);
  edge(via, end);
  edge(a, untagged);
  RecallQuery q = expanding(vec({1}), 1, 2);
  q.kinds = {"k1"};
  q.payload_filter = *json::json_from_str(R"({"tag": 1})");
  auto hits = run(region(), q);
  ASSERT_TRUE(hits) << hits.error().display();
  EXPECT_EQ(ids_of(*hits), (std::vector<int64_t>{a, end}));
  EXPECT_EQ((*hits)[1].graph_depth, 2u);
}

TEST_P(RecallGraphTest, WorkLimitsAreErrors) {
  // A hub linked to six atoms: a cap of five is exceeded, six is enough.
  const int64_t hub = put(region(), {"hub", vec({1})});
  for (int i = 0; i < 6; ++i) edge(hub, put(region(), {"n", vec({0, 1})}));
  RecallQuery q = expanding(vec({1}), 1, 1);
  q.graph_expand->max_atoms = 5;
  EXPECT_EQ(error_of(run(region(), q)), "graph expansion exceeds the work limit of 5");
  q.graph_expand->max_atoms = 6;
  EXPECT_EQ(ids(region(), q).size(), 7u);
  q.graph_expand->max_atoms = 100001;
  EXPECT_EQ(error_of(run(region(), q)), "graph expansion exceeds the work limit of 100000");
}

TEST_F(RecallTest, TenThousandAndOneReachableAtomsExceedTheDefaultCap) {
  std::vector<AtomInput> batch;
  for (int i = 0; i < 10002; ++i) batch.push_back(atom("n" + std::to_string(i)));
  auto stored = remember_batch(*engine_, "r", batch);
  ASSERT_TRUE(stored) << stored.error().display();
  // One hub linked to 10,001 others, written straight into the table.
  const int64_t hub = stored->front();
  auto conn = sql();
  ASSERT_EQ(exec("BEGIN", *conn), "ok");
  for (size_t i = 1; i < stored->size(); ++i) {
    const sql::Value p[] = {sql::Value::integer(hub), sql::Value::integer((*stored)[i])};
    ASSERT_TRUE(conn->execute_params("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ($1, $2, 'causes', 1.0)", p));
  }
  ASSERT_EQ(exec("COMMIT", *conn), "ok");
  RecallQuery q = text_query("n0", 1, {0, 1, 0, 0});
  RecallOptions options;
  options.graph_expand = GraphExpansion{{}, 1, 0};
  std::move(options).apply_to(q);
  EXPECT_EQ(q.graph_expand->max_atoms, 10000u);
  EXPECT_EQ(error_of(run("r", q)), "graph expansion exceeds the work limit of 10000");
}

TEST_P(RecallGraphTest, MmrDiversifiesACosinePool) {
  const int64_t a = put(region(), {"a", vec({1, 0, 0})});
  const int64_t b = put(region(), {"b", vec({1, 0, 0})});
  const int64_t c = put(region(), {"c", vec({0, 1, 0})});
  auto mmr = [&](float lambda, uint64_t m) {
    auto hits = recall_core(*engine_, region(), vector_query(vec({3, 1, 0}), 3, {1, 0, 0, 0}), true, true,
                            MmrParams{m, lambda}, CancelFlag());
    EXPECT_TRUE(hits) << hits.error().display();
    return hits ? ids_of(*hits) : std::vector<int64_t>{};
  };
  EXPECT_EQ(mmr(0.5f, 3), (std::vector<int64_t>{a, c, b}));
  EXPECT_EQ(mmr(1.0f, 3), (std::vector<int64_t>{a, b, c}));
  EXPECT_EQ(mmr(0.5f, 1), (std::vector<int64_t>{a}));
  EXPECT_EQ(mmr(0.5f, 10), (std::vector<int64_t>{a, c, b}));
  EXPECT_TRUE(mmr(0.5f, 0).empty());
}

INSTANTIATE_TEST_SUITE_P(Regions, RecallGraphTest, ::testing::Values("r", "e"));

TEST_F(RecallTest, MmrRefusesNonCosineRegionsAndOversizedWork) {
  // The fixture wrote regions 1 and 2 without the id counter.
  ASSERT_EQ(exec("UPDATE memory_meta SET value = 3 WHERE key = 'next_region_id'"), "ok");
  auto l2 = std::make_shared<MockEmbedder>(8, EmbeddingMetric::L2);
  auto created = engine_->create_region("flat", l2);
  ASSERT_TRUE(created) << created.error().display();
  put("flat", {"x"});
  auto run_mmr = [&](std::string_view region, uint64_t n, uint64_t m) {
    return error_of(recall_core(*engine_, region, vector_query(vec({1}), n), true, true, MmrParams{m, 0.5f},
                                CancelFlag()));
  };
  EXPECT_EQ(run_mmr("flat", 3, 3), "MMR recall currently requires a cosine region");
  EXPECT_EQ(run_mmr("r", uint64_t{1} << 62, 1), "MMR candidate-vector size overflow");
  EXPECT_EQ(run_mmr("r", 524289, 1), "MMR candidate-vector bytes exceeds the work limit of 16777216");
  EXPECT_EQ(run_mmr("r", 4096, 4096), "MMR similarity components exceeds the work limit of 67108864");
  EXPECT_EQ(run_mmr("r", 2048, 4096), "ok");
}

// Moves the clock past every expiry while it reranks, so that the clock
// reads between ranking and the embedding load see different worlds.
class ClockMovingReranker final : public Reranker {
 public:
  static inline int64_t later = 0;
  std::string_view model_id() const override { return "clock"; }
  Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view, std::span<const std::string_view> p,
                                                           const CancelFlag&) const override {
    set_clock_for_testing([] { return later; });
    return std::vector<float>(p.size(), 1.0f);
  }
};

TEST_F(RecallTest, MmrDropsCandidatesThatExpiredSinceRanking) {
  const int64_t a = put("r", {"a", vec({1, 0})});
  const int64_t soon = unix_now_micros() + 1'000'000'000;
  put("r", {"b", vec({1, 0.1f}), 0, std::nullopt, soon});
  ClockMovingReranker::later = soon + 1;
  engine_->set_reranker(std::make_shared<ClockMovingReranker>(), RerankStrategy::replace());
  RecallQuery q = text_query("a b", 5, {1, 0, 0, 0});
  q.embedding = vec({1});
  auto hits = recall_core(*engine_, "r", q, true, false, MmrParams{5, 0.5f}, CancelFlag());
  set_clock_for_testing(nullptr);
  ASSERT_TRUE(hits) << hits.error().display();
  EXPECT_EQ(ids_of(*hits), (std::vector<int64_t>{a}));
}

}  // namespace
}  // namespace dz::mem::testing
