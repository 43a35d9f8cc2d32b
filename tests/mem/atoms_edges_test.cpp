// Edge reads over stored edge rows: liveness of both ends, edge order,
// paging, filters and decoding.
#include "atoms_fixture.hpp"

#include "json/json_reader.hpp"
#include "mem/atoms/clock.hpp"

namespace dz::mem::testing {
namespace {

class EdgesTest : public AtomsTest {
 protected:
  void edge(int64_t src, int64_t dst, std::string_view kind, std::string weight = "1.0",
            std::string evidence = "NULL") {
    ASSERT_EQ(exec("INSERT INTO memory_edges (src_id, dst_id, kind, weight, evidence_ref) VALUES (" +
                   std::to_string(src) + ", " + std::to_string(dst) + ", '" + std::string(kind) + "', " + weight +
                   ", " + evidence + ")"),
              "ok");
  }
  std::vector<std::string> listed(std::string_view region, const EdgeQuery& q) {
    auto edges = fetch_edges(*engine_, region, q);
    EXPECT_TRUE(edges) << edges.error().display();
    std::vector<std::string> out;
    if (!edges) return out;
    for (const auto& e : *edges) {
      out.push_back(std::to_string(e.src) + ">" + std::to_string(e.dst) + ":" + std::string(edge_kind_name(e.kind)));
    }
    return out;
  }
  static EdgeQuery all(uint64_t limit = 100) {
    EdgeQuery q;
    q.limit = limit;
    return q;
  }
};

TEST_F(EdgesTest, KindsComeBackInNameOrderAndDeadEndsAreHidden) {
  static int64_t now = 9'000'000;
  set_clock_for_testing([] { return now; });
  seed_plain(1, "f", "a", "null");
  seed_plain(2, "f", "b", "null");
  seed_plain(3, "f", "c", "null", now);  // expired
  for (EdgeKind kind : kAllEdgeKinds) edge(1, 2, edge_kind_name(kind));
  edge(1, 3, "causes");
  edge(2, 1, "refines", "NULL");
  EXPECT_EQ(listed("r", all()),
            (std::vector<std::string>{"1>2:causes", "1>2:contradicts", "1>2:depends_on", "1>2:derived_from",
                                      "1>2:precedes", "1>2:refines", "1>2:similar_to", "1>2:supersedes",
                                      "2>1:refines"}));
  auto edges = fetch_edges(*engine_, "r", all());
  EXPECT_EQ(edges->back().weight, 0.0f);  // a stored NULL weight reads as 0
  EdgeQuery by_kind = all();
  by_kind.kind = EdgeKind::Refines;
  by_kind.dst = IdFilter::set({1, 2});
  EXPECT_EQ(listed("r", by_kind), (std::vector<std::string>{"1>2:refines", "2>1:refines"}));
  by_kind.dst = IdFilter::set({});
  EXPECT_TRUE(listed("r", by_kind).empty());
  EXPECT_TRUE(listed("r", all(0)).empty());
  EdgeQuery too_many = all(UINT64_MAX);
  EXPECT_EQ(error_of(fetch_edges(*engine_, "r", too_many)), "edge fetch limit out of range");
  set_clock_for_testing(nullptr);
}

TEST_F(EdgesTest, PagesContinueStrictlyAfterTheCursor) {
  seed_plain(1, "f", "a", "null");
  seed_plain(2, "f", "b", "null");
  edge(1, 2, "causes", "0.5", "'{\"why\":1}'");
  edge(1, 2, "refines");
  edge(2, 1, "causes");
  auto first = fetch_edge_page(*engine_, "r", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->edges.size(), 2u);
  EXPECT_EQ(first->edges[0].weight, 0.5f);
  EXPECT_EQ(*first->edges[0].evidence, *json::json_from_str("{\"why\":1}"));
  ASSERT_TRUE(first->next);
  EXPECT_EQ(*first->next, (EdgeCursor{1, 2, EdgeKind::Refines}));
  auto second = fetch_edge_page(*engine_, "r", std::nullopt, std::nullopt, std::nullopt, first->next, 2);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->edges.size(), 1u);
  EXPECT_EQ(second->edges[0].src, 2);
  EXPECT_FALSE(second->next);
  // Limit 0 never looks at the region.
  EXPECT_TRUE(fetch_edge_page(*engine_, "missing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0));
  EXPECT_EQ(error_of(fetch_edge_page(*engine_, "r", std::nullopt, std::nullopt, std::nullopt, std::nullopt, UINT64_MAX)),
            "edge fetch limit out of range");
}

TEST_F(EdgesTest, EncryptedRegionsDropEdgesWithAnErasedEnd) {
  // Seventy edges out of atom 1, all but the last into atoms whose key is
  // erased: the batches go on until the live one is found.
  seed_sealed(1, "f", "src", "null");
  for (int i = 2; i <= 71; ++i) {
    seed_sealed(i, "f", "dst", "null");
    edge(1, i, "causes");
    if (i < 71) erase_key(i);
  }
  EXPECT_EQ(listed("e", all(1)), (std::vector<std::string>{"1>71:causes"}));
  erase_key(1);
  EXPECT_TRUE(listed("e", all()).empty());
}

TEST_F(EdgesTest, BadStoredRows) {
  seed_plain(1, "f", "a", "null");
  seed_plain(2, "f", "b", "null");
  edge(1, 2, "Causes");
  EXPECT_EQ(error_of(fetch_edges(*engine_, "r", all())), "unknown edge kind: Causes");
  ASSERT_EQ(exec("UPDATE memory_edges SET kind = 'causes', weight = 1e300"), "ok");
  EXPECT_TRUE(error_of(fetch_edges(*engine_, "r", all())).starts_with("stored number is outside the finite f32 range: 1"));
}

}  // namespace
}  // namespace dz::mem::testing
