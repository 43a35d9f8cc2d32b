// The per-database access table and its write-behind into
// memory_atom_access: later time kept, counts summed, rows of vanished
// atoms deleted, entries kept when a flush fails, and the recall's own
// flush once 4,096 atoms wait.
#include "mem/engine/memory_shared.hpp"
#include "mem/recall/atom_access_table.hpp"
#include "recall_fixture.hpp"

namespace dz::mem::testing {
namespace {

class AccessTableTest : public RecallTest {
 protected:
  AtomAccessTable& table() { return MemoryShared::of(*db_)->atom_access; }
  // atom_id -> (region_id, accessed_at, access_count)
  std::map<int64_t, std::tuple<int64_t, int64_t, int64_t>> stored() {
    std::map<int64_t, std::tuple<int64_t, int64_t, int64_t>> out;
    for (const auto& row :
         rows("SELECT atom_id, region_id, accessed_at, access_count FROM memory_atom_access ORDER BY atom_id").rows) {
      out[row[0].as_integer()] = {row[1].as_integer(), row[2].as_timestamp(), row[3].as_integer()};
    }
    return out;
  }
};

TEST_F(AccessTableTest, FlushKeepsTheLaterTimeAndSumsCounts) {
  const int64_t a = put("r", {"a"});
  const int64_t b = put("r", {"b"});
  const int64_t c = put("e", {"c"});
  const int64_t a_ids[] = {a, a, b};
  ASSERT_TRUE(table().record(1, a_ids, 500, CancelFlag()));
  const int64_t c_ids[] = {c};
  ASSERT_TRUE(table().record(2, c_ids, 400, CancelFlag()));
  EXPECT_EQ(table().unflushed_count(), 3u);
  ASSERT_TRUE(flush_atom_access(db_));
  EXPECT_EQ(table().unflushed_count(), 0u);
  using T = std::tuple<int64_t, int64_t, int64_t>;
  EXPECT_EQ(stored(), (std::map<int64_t, T>{{a, T{1, 500, 2}}, {b, T{1, 500, 1}}, {c, T{2, 400, 1}}}));

  // An earlier time never replaces a later one; counts add up.
  const int64_t again[] = {a, b};
  ASSERT_TRUE(table().record(1, std::span(again).first(1), 300, CancelFlag()));
  ASSERT_TRUE(table().record(1, std::span(again).last(1), 900, CancelFlag()));
  ASSERT_TRUE(flush_atom_access(db_));
  EXPECT_EQ(stored(), (std::map<int64_t, T>{{a, T{1, 500, 3}}, {b, T{1, 900, 2}}, {c, T{2, 400, 1}}}));
  // The in-memory view has every access of this process.
  EXPECT_EQ(table().entry(1, a), (AtomAccessEntry{300, 3}));
  EXPECT_FALSE(table().entry(2, a));
}

TEST_F(AccessTableTest, FlushDeletesRowsOfVanishedAtoms) {
  const int64_t a = put("r", {"a"});
  const int64_t b = put("r", {"b"});
  const int64_t c = put("e", {"c"});
  const int64_t ids[] = {a, b, c, 999};  // 999 never existed
  ASSERT_TRUE(table().record(1, ids, 10, CancelFlag()));
  ASSERT_TRUE(flush_atom_access(db_));
  EXPECT_EQ(stored().size(), 3u);
  ASSERT_EQ(exec("DELETE FROM memory_atoms_d8_cosine WHERE id = " + std::to_string(b)), "ok");
  ASSERT_TRUE(flush_atom_access(db_));
  auto left = stored();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains(a));
  EXPECT_TRUE(left.contains(c));
}

TEST_F(AccessTableTest, FailedFlushKeepsItsEntries) {
  const int64_t a = put("r", {"a"});
  const int64_t ids[] = {a};
  ASSERT_TRUE(table().record(1, ids, 10, CancelFlag()));
  // A table of another shape under the name makes every flush fail.
  ASSERT_EQ(exec("CREATE TABLE memory_atom_access (atom_id INTEGER PRIMARY KEY)"), "ok");
  EXPECT_FALSE(flush_atom_access(db_));
  ASSERT_TRUE(table().record(1, ids, 20, CancelFlag()));
  EXPECT_EQ(table().unflushed_count(), 1u);
  ASSERT_EQ(exec("DROP TABLE memory_atom_access"), "ok");
  ASSERT_TRUE(flush_atom_access(db_));
  using T = std::tuple<int64_t, int64_t, int64_t>;
  EXPECT_EQ(stored(), (std::map<int64_t, T>{{a, T{1, 20, 2}}}));
}

TEST_F(AccessTableTest, CancelledRecordingKeepsEarlierEntries) {
  CancelFlag token = CancelFlag::make();
  token.cancel();
  const int64_t ids[] = {1, 2};
  EXPECT_FALSE(table().record(1, ids, 10, token));
  EXPECT_FALSE(table().entry(1, 1));
  EXPECT_EQ(table().unflushed_count(), 0u);
}

TEST_F(AccessTableTest, RecallFlushesBehindAndTheAccessesSurviveAReopen) {
  std::vector<AtomInput> batch;
  for (int i = 0; i < 4100; ++i) batch.push_back(atom("t" + std::to_string(i)));
  auto stored_ids = remember_batch(*engine_, "r", batch);
  ASSERT_TRUE(stored_ids);
  // Memory evolution's neighbour search records nothing.
  ASSERT_TRUE(recall_core(*engine_, "r", vector_query(vec({1, 1}), 5000), false, false, std::nullopt, CancelFlag()));
  EXPECT_EQ(table().unflushed_count(), 0u);
  auto hits = run("r", vector_query(vec({1, 1}), 5000));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 4100u);
  EXPECT_EQ(table().unflushed_count(), 0u);
  engine_.reset();
  db_.reset();
  open_database(false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atom_access"), 4100);
  EXPECT_EQ(count("SELECT MIN(access_count) FROM memory_atom_access"), 1);
}

}  // namespace
}  // namespace dz::mem::testing
