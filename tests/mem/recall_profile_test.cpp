// The profile (hits plus the edges among them) and provenance edges.
#include "recall_fixture.hpp"

namespace dz::mem::testing {
namespace {

class RecallProfileTest : public RecallTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string region() const { return GetParam(); }
  void edge(int64_t src, int64_t dst, EdgeKind kind = EdgeKind::Causes) {
    auto r = link(*engine_, region(), src, dst, kind, 1.0f, nullptr);
    ASSERT_TRUE(r) << r.error().display();
  }
  static std::vector<std::pair<int64_t, int64_t>> ends(const std::vector<MemoryEdge>& edges) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& e : edges) out.emplace_back(e.src, e.dst);
    return out;
  }
};

TEST_P(RecallProfileTest, EdgesAmongTheHitsUpToTheLimit) {
  const int64_t a = put(region(), {"a", vec({1, 0})});
  const int64_t b = put(region(), {"b", vec({1, 0.1f})});
  const int64_t c = put(region(), {"c", vec({1, 0.2f})});
  const int64_t outside = put(region(), {"far", vec({0, 0, 1})});
  const auto query = [&] { return vector_query(vec({1}), 3, {1, 0, 0, 0}); };
  auto none = profile(*engine_, region(), query(), 0);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->edges.empty());
  EXPECT_FALSE(none->edges_truncated);

  edge(b, a);
  edge(a, c);
  edge(a, outside);  // not a hit: never part of the profile
  struct Case {
    uint64_t limit;
    std::vector<std::pair<int64_t, int64_t>> edges;
    bool truncated;
  } cases[] = {
      {0, {}, true},
      {1, {{a, c}}, true},
      {2, {{a, c}, {b, a}}, false},
      {500, {{a, c}, {b, a}}, false},
  };
  for (const auto& k : cases) {
    auto p = profile(*engine_, region(), query(), k.limit);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(ids_of(p->atoms), (std::vector<int64_t>{a, b, c}));
    EXPECT_EQ(ends(p->edges), k.edges) << k.limit;
    EXPECT_EQ(p->edges_truncated, k.truncated) << k.limit;
  }
  EXPECT_EQ(error_of(profile(*engine_, region(), query(), UINT64_MAX)), "profile edge limit out of range");

  // With graph expansion the expanded atom's edges join the profile.
  RecallQuery expanding = query();
  expanding.graph_expand = GraphExpansion{{}, 1, 10000};
  auto p = profile(*engine_, region(), expanding, 500);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->atoms.size(), 4u);
  EXPECT_EQ(ends(p->edges), (std::vector<std::pair<int64_t, int64_t>>{{a, c}, {a, outside}, {b, a}}));
}

TEST_P(RecallProfileTest, ProvenanceListsLiveSourcesOnly) {
  const int64_t src1 = put(region(), {"s1"});
  const int64_t src2 = put(region(), {"s2", std::nullopt, 0, std::nullopt, unix_now_micros() + 1'000'000'000});
  const int64_t plain = put(region(), {"plain"});
  const int64_t sources[] = {src1, src2};
  auto derived = remember(*engine_, region(), atom("derived"), sources, nullptr);
  ASSERT_TRUE(derived) << derived.error().display();
  edge(*derived, plain, EdgeKind::Causes);  // another kind: not provenance
  using Pairs = std::vector<std::pair<int64_t, int64_t>>;
  const int64_t asked[] = {*derived, plain};
  auto pairs = provenance_edges(*engine_, region(), asked);
  ASSERT_TRUE(pairs) << pairs.error().display();
  EXPECT_EQ(*pairs, (Pairs{{*derived, src1}, {*derived, src2}}));
  EXPECT_TRUE(provenance_edges(*engine_, region(), {})->empty());
  const int64_t only_plain[] = {plain};
  EXPECT_TRUE(provenance_edges(*engine_, region(), only_plain)->empty());
  // An expired source is no provenance.
  static int64_t shifted;
  shifted = unix_now_micros() + 2'000'000'000;
  set_clock_for_testing([] { return shifted; });
  auto later = provenance_edges(*engine_, region(), asked);
  set_clock_for_testing(nullptr);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, (Pairs{{*derived, src1}}));
  EXPECT_EQ(error_of(provenance_edges(*engine_, "nowhere", asked)),
            "region 'nowhere' not found (call create_region first)");
}

INSTANTIATE_TEST_SUITE_P(Regions, RecallProfileTest, ::testing::Values("r", "e"));

TEST_F(RecallTest, ProvenanceSkipsSourcesWhoseKeyWasErased) {
  const int64_t src = put("e", {"s"});
  const int64_t sources[] = {src};
  auto derived = remember(*engine_, "e", atom("d"), sources, nullptr);
  ASSERT_TRUE(derived);
  const int64_t asked[] = {*derived};
  EXPECT_EQ(provenance_edges(*engine_, "e", asked)->size(), 1u);
  erase_key(src);
  EXPECT_TRUE(provenance_edges(*engine_, "e", asked)->empty());
}

}  // namespace
}  // namespace dz::mem::testing
