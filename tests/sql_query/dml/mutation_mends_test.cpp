// The places where UPDATE and DELETE could lose or damage data: a WHERE
// clause whose subqueries keep no row must not let DELETE empty the table
// (the direct delete of every row must not take over);
// a key or unique value another row holds must be found before that row or
// its entries are touched; an access path the collection never expects is a
// program error that unwinds, not an end of the process.
#include "dml_fixture.hpp"

#include "sql/encoding/key_codec.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/write/dml_services.hpp"
#include "sql/write/target_rows.hpp"

namespace dz::sql::dml_testing {
namespace {

class MendsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { install_dml_services(); }
  DmlDb db;
};

TEST_F(MendsTest, CorrelatedFilterKeepingNothingChangesNothing) {
  db.ok("CREATE TABLE t (k INTEGER PRIMARY KEY, v INTEGER)");
  db.ok("CREATE INDEX t_v ON t (v)");
  db.ok("CREATE TABLE u (k INTEGER PRIMARY KEY)");
  db.ok("INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)");
  const TreeEntries rows = db.tree("t");
  const TreeEntries entries = db.tree("__idx_t_t_v");
  // u is empty: the correlated EXISTS keeps no row, so nothing changes.
  struct Case {
    const char* sql;
  };
  const Case cases[] = {{"DELETE FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.k)"},
                        {"UPDATE t SET v = 0 WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.k)"},
                        {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.k) RETURNING *"},
                        {"DELETE FROM t WHERE CASE WHEN k > 0 THEN EXISTS (SELECT 1 FROM u WHERE u.k = t.k) END"},
                        {"DELETE FROM t WHERE k IN (SELECT k FROM u)"}};
  for (const Case& k : cases) {
    auto r = db.run(k.sql);
    ASSERT_TRUE(r) << k.sql << ": " << r.error().display();
    if (r->is_rows_affected()) {
      EXPECT_EQ(r->affected(), 0u) << k.sql;
    }
    if (r->is_query()) {
      EXPECT_TRUE(r->query().rows.empty()) << k.sql;
    }
    EXPECT_EQ(db.tree("t"), rows) << k.sql;
    EXPECT_EQ(db.tree("__idx_t_t_v"), entries) << k.sql;
  }
}

Bytes key_of(int64_t k) {
  Bytes out;
  encode_key_value(out, Value::integer(k));
  return out;
}

bool ends_with(const Bytes& b, const Bytes& tail) {
  return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - static_cast<ptrdiff_t>(tail.size()));
}

// The entries of the row with key `k`: its table entry, its unique entries
// (pointing at it) and its other entries (ending in its key).
TreeEntries entries_of_row(DmlDb& db, const std::vector<std::string>& trees, int64_t k) {
  TreeEntries out;
  const Bytes key = key_of(k);
  for (const auto& [tk, tv] : db.tree("t")) {
    if (tk == key) out.emplace_back(tk, tv);
  }
  for (const std::string& name : trees) {
    for (const auto& [ek, ev] : db.tree(name)) {
      if (ev == key || (ev.empty() && ends_with(ek, key))) out.emplace_back(ek, ev);
    }
  }
  return out;
}

TEST_F(MendsTest, CollisionLeavesTheOtherRowAndItsEntries) {
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, u INTEGER, v TEXT, w TEXT)");
  db.ok("CREATE UNIQUE INDEX ux ON t (u)");
  db.ok("CREATE INDEX vx ON t (v)");
  db.ok("CREATE UNIQUE INDEX wx ON t (lower(w))");
  db.ok("INSERT INTO t VALUES (1, 1, 'a', 'One'), (2, 5, 'b', 'Two'), (3, 7, 'c', NULL)");
  db.commit();
  const std::vector<std::string> trees = {"__idx_t_ux", "__idx_t_vx", "__idx_t_wx"};
  struct Case {
    const char* sql;
    int64_t holder;
    const char* error;
  };
  const Case cases[] = {
      {"UPDATE t SET id = 2 WHERE id = 1", 2, "duplicate primary key"},
      {"UPDATE t SET id = 2, v = 'z' WHERE id = 1", 2, "duplicate primary key"},
      {"UPDATE t SET u = 5 WHERE id = 1", 2, "unique constraint violated on index 'ux'"},
      {"UPDATE t SET u = 5, id = 9 WHERE id = 1", 2, "unique constraint violated on index 'ux'"},
      {"UPDATE t SET w = 'TWO' WHERE id = 1", 2, "unique constraint violated on index 'wx'"},
      {"UPDATE t SET u = 7, v = 'q' WHERE id = 2", 3, "unique constraint violated on index 'ux'"},
  };
  for (const Case& k : cases) {
    const TreeEntries holder = entries_of_row(db, trees, k.holder);
    ASSERT_FALSE(holder.empty());
    EXPECT_EQ(db.error(k.sql), k.error) << k.sql;
    EXPECT_EQ(entries_of_row(db, trees, k.holder), holder) << k.sql;
    db.rollback();
  }
  // NULLs never collide.
  EXPECT_EQ(db.affected("UPDATE t SET w = NULL"), "3");
  EXPECT_TRUE(db.indexes_match_rows("t"));
}

TEST_F(MendsTest, InvertedPathIsAProgramErrorThatUnwinds) {
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
  db.ok("INSERT INTO t VALUES (1, 'x')");
  const TableSchema& table = *db.schema().table("t");
  EvalSession session;
  path::InvertedScan scan;
  scan.tree_name = "__idx_t_none";
  EXPECT_THROW((void)collect_mutation_targets(db.txn(), table, AccessPath(scan), session), std::logic_error);
  // The transaction goes on.
  EXPECT_EQ(db.affected("UPDATE t SET body = 'y'"), "1");
  EXPECT_EQ(db.affected("DELETE FROM t WHERE id = 1"), "1");
}

TEST_F(MendsTest, MaterializedViewIsReadOnly) {
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  MatviewDef mv;
  mv.name = "mv";
  mv.definition = "SELECT id FROM t";
  mv.backing_table = "t";
  db.schema().matviews["mv"] = mv;
  const std::string text = "cannot modify view 'materialized view 'Mv' is read-only — use REFRESH MATERIALIZED VIEW'";
  EXPECT_EQ(db.error("UPDATE Mv SET id = 1"), text);
  EXPECT_EQ(db.error("DELETE FROM Mv"), text);
}

}  // namespace
}  // namespace dz::sql::dml_testing
