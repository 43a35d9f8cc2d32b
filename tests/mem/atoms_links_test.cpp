// Link and unlink: self links, cycles of the acyclic kinds, replacement of
// weight and evidence, similarity records and refusals.
#include "atoms_fixture.hpp"

#include <cmath>

#include "json/json_reader.hpp"
#include "mem/atoms/clock.hpp"

namespace dz::mem::testing {
namespace {

TEST_F(AtomWritesTest, SelfLinksAndCyclesAreRefused) {
  static int64_t now = 1'000'000'000;
  set_clock_for_testing([] { return now; });
  remember_n("r", 3);
  for (EdgeKind kind : kAllEdgeKinds) {
    EXPECT_EQ(error_of(link(*engine_, "r", 3, 3, kind, 1.0f, nullptr)), "link 3->3 would create a cycle");
  }
  ASSERT_TRUE(link(*engine_, "r", 1, 2, EdgeKind::Supersedes, 1.0f, nullptr));
  ASSERT_TRUE(link(*engine_, "r", 2, 3, EdgeKind::Supersedes, 1.0f, nullptr));
  EXPECT_EQ(error_of(link(*engine_, "r", 3, 1, EdgeKind::Supersedes, 1.0f, nullptr)), "link 3->1 would create a cycle");
  EXPECT_TRUE(link(*engine_, "r", 3, 1, EdgeKind::Causes, 1.0f, nullptr));
  // The walk passes only through live atoms: once 2 expired, 3->1 is no cycle.
  {
    const sql::Value params[] = {sql::Value::timestamp(now)};
    ASSERT_TRUE(sql()->execute_params("UPDATE memory_atoms_d8_cosine SET expires_at = $1 WHERE id = 2", params));
  }
  EXPECT_TRUE(link(*engine_, "r", 3, 1, EdgeKind::Supersedes, 1.0f, nullptr));
  set_clock_for_testing(nullptr);
}

TEST_F(AtomWritesTest, LinkReplacesAndUnlinkReports) {
  remember_n("r", 2);
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    EXPECT_EQ(error_of(link(*engine_, "missing", 1, 2, EdgeKind::Causes, bad, nullptr)), "edge weight must be finite");
  }
  auto evidence = *json::json_from_str("{\"src\":\"doc\"}");
  ASSERT_TRUE(link(*engine_, "r", 1, 2, EdgeKind::Causes, 0.5f, &evidence));
  ASSERT_TRUE(link(*engine_, "r", 1, 2, EdgeKind::Causes, 2.0f, nullptr));
  auto edges = rows("SELECT weight, evidence_ref FROM memory_edges");
  ASSERT_EQ(edges.rows.size(), 1u);
  EXPECT_EQ(edges.rows[0][0].as_real(), 2.0);
  EXPECT_TRUE(edges.rows[0][1].is(sql::ValueKind::Null));
  ASSERT_TRUE(link(*engine_, "r", 1, 2, EdgeKind::Refines, 0.1f, nullptr));
  EXPECT_EQ(rows("SELECT weight FROM memory_edges WHERE kind = 'refines'").rows[0][0].as_real(),
            static_cast<double>(0.1f));
  EXPECT_EQ(error_of(link(*engine_, "r", 1, 9, EdgeKind::Causes, 1.0f, nullptr)), "atom 9 is not live in region 'r'");
  EXPECT_EQ(*unlink(*engine_, "r", 1, 2, EdgeKind::Causes), true);
  EXPECT_EQ(*unlink(*engine_, "r", 1, 2, EdgeKind::Causes), false);
  // A similarity policy's record goes when the edge is linked by hand.
  ASSERT_EQ(exec("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES (1, 2)"), "ok");
  ASSERT_TRUE(link(*engine_, "r", 1, 2, EdgeKind::SimilarTo, 1.0f, nullptr));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_similarity_edges"), 0);
  // Encrypted regions refuse evidence; edges without it are stored.
  auto a = remember(*engine_, "e", atom("a"), {}, nullptr);
  auto b = remember(*engine_, "e", atom("b"), {}, nullptr);
  EXPECT_EQ(error_of(link(*engine_, "e", *a, *b, EdgeKind::Causes, 1.0f, &evidence)),
            "edge evidence is not accepted in encrypted region 'e' (edges are stored unsealed)");
  EXPECT_TRUE(link(*engine_, "e", *a, *b, EdgeKind::Causes, 1.0f, nullptr));
}

}  // namespace
}  // namespace dz::mem::testing
