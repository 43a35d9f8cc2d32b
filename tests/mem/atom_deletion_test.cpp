// Atom deletion with dependent rows: the statement list, and a run over
// stored rows (dependants first, confined to the region's atoms by the
// resolution of the ids).
#include "atoms_fixture.hpp"

#include "mem/sealed/atom_deletion.hpp"

namespace dz::mem::testing {
namespace {

TEST(AtomDeleteStatements, ListsDependantsBeforeAtoms) {
  auto all = build_atom_delete_statements("memory_atoms_d8_l2", true, true);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], "DELETE FROM memory_idempotency WHERE atom_id = ANY($1)");
  EXPECT_EQ(all[1], "DELETE FROM memory_similarity_policies WHERE src_id = ANY($1)");
  EXPECT_EQ(all[2], "DELETE FROM memory_similarity_edges WHERE src_id = ANY($1) OR dst_id = ANY($1)");
  EXPECT_EQ(all[3], "DELETE FROM memory_edges WHERE src_id = ANY($1) OR dst_id = ANY($1)");
  EXPECT_EQ(all[4], "DELETE FROM memory_atoms_d8_l2 WHERE region_id = $2 AND id = ANY($1)");
  auto bare = build_atom_delete_statements("t", false, false);
  ASSERT_EQ(bare.size(), 3u);
  EXPECT_TRUE(bare[1].starts_with("DELETE FROM memory_edges"));
  EXPECT_EQ(build_atom_delete_statements("t", true, false).size(), 4u);
}

TEST_F(AtomWritesTest, DeletionRemovesEdgesAtEitherEndOnly) {
  for (int i = 1; i <= 3; ++i) seed_plain(i, "f", "t", "null");
  ASSERT_EQ(exec("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (1, 2, 'causes'), (3, 1, 'refines'), "
                 "(2, 3, 'causes')"),
            "ok");
  ASSERT_EQ(exec("INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, max_distance, kinds) VALUES "
                 "(1, 1, 3, 0.5, '[]'), (1, 2, 3, 0.5, '[]')"),
            "ok");
  ASSERT_EQ(exec("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES (2, 1), (2, 3)"), "ok");
  auto conn = sql();
  ASSERT_EQ(exec("BEGIN", *conn), "ok");
  // An id of another region, or of no atom, is no atom to delete.
  const int64_t requested[] = {1, 1, 99};
  auto other = region_atoms_among(*conn, 2, "memory_atoms_d8_cosine", requested);
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_TRUE(other->empty());
  EXPECT_EQ(*delete_atoms_and_dependents(*conn, 2, "memory_atoms_d8_cosine", *other, true, true), 0u);
  auto own = region_atoms_among(*conn, 1, "memory_atoms_d8_cosine", requested);
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_EQ(*own, std::vector<int64_t>{1});
  EXPECT_EQ(*delete_atoms_and_dependents(*conn, 1, "memory_atoms_d8_cosine", *own, true, true), 1u);
  ASSERT_EQ(exec("COMMIT", *conn), "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_edges"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_similarity_policies"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_similarity_edges"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_d8_cosine"), 2);
}

}  // namespace
}  // namespace dz::mem::testing
