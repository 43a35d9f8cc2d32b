// A statement right after a commit: a commit that changed rows only costs
// the next statement of any connection no catalog read and no new compiled
// form, while every catalog change (DDL by this or another connection,
// inside or outside a transaction, a rollback, a table dropped and made
// again with another shape, a reopen) is seen by the next statement.
#include <string>
#include <vector>

#include "connection_fixture.hpp"
#include "sql/compiled/counters.hpp"
#include "sql/schema/catalog_counters.hpp"

namespace dz::sql::testing {
namespace {

class CatalogAfterCommitTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    a_ = open();
    b_ = open();
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
    ok(*a_, "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, v TEXT)");
    ok(*a_, "CREATE INDEX t_k ON t (k)");
    for (int i = 0; i < 20; ++i) insert(*a_, i);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    ConnectionTest::TearDown();
  }

  static void ok(Connection& c, std::string_view sql) { ASSERT_EQ(run(c, sql), "ok") << sql; }
  static void insert(Connection& c, int64_t id) {
    ASSERT_EQ(run_params(c, "INSERT INTO t (id, k, v) VALUES ($1, $2, $3)",
                         {Value::integer(id), Value::integer(id * 7), Value::text("r" + std::to_string(id))}),
              "ok");
  }
  // Column names, then each row, cells by kind; or the error's text.
  static std::string rows(Connection& c, std::string_view sql, std::vector<Value> params = {}) {
    auto r = c.query(sql, params);
    if (!r) return r.error().display();
    std::string out;
    for (const std::string& name : r->columns) out += name + ",";
    for (const Row& row : r->rows) {
      out += "|";
      for (const Value& v : row) {
        if (v.is_null()) {
          out += "NULL,";
        } else if (v.kind() == ValueKind::Integer) {
          out += std::to_string(v.as_integer()) + ",";
        } else if (v.kind() == ValueKind::Text) {
          out += std::string(v.as_text()) + ",";
        } else {
          out += "?,";
        }
      }
    }
    return out;
  }
  std::unique_ptr<Connection> a_;
  std::unique_ptr<Connection> b_;
};

TEST_F(CatalogAfterCommitTest, RowOnlyCommitsCostNoCatalogReadAndNoCompile) {
  const std::string by_key = "SELECT id, k, v FROM t WHERE id = $1";
  const std::string by_index = "SELECT id, v FROM t WHERE k = $1";
  // Each connection's statements compiled and its catalog validated once.
  insert(*b_, 100);
  ok(*b_, "BEGIN");
  insert(*b_, 101);
  ok(*b_, "COMMIT");
  ok(*a_, "BEGIN");
  insert(*a_, 102);
  ok(*a_, "COMMIT");
  for (Connection* c : {a_.get(), b_.get()}) {
    (void)rows(*c, by_key, {Value::integer(1)});
    (void)rows(*c, by_index, {Value::integer(7)});
  }
  const uint64_t reads = catalog_counters().state_reads.load();
  const uint64_t builds = catalog_counters().builds.load();
  const uint64_t compiles = compiled_counters().compiles.load();
  int64_t next = 200;
  for (int round = 0; round < 4; ++round) {
    // Writer and reader by turns: the same connection, the other one, an
    // autocommit and an explicit transaction.
    Connection& writer = round % 2 == 0 ? *a_ : *b_;
    for (Connection* reader : {a_.get(), b_.get()}) {
      const int64_t id = next++;
      if (round < 2) {
        insert(writer, id);
      } else {
        ok(writer, "BEGIN");
        insert(writer, id);
        ok(writer, "COMMIT");
      }
      const std::string v = "r" + std::to_string(id);
      EXPECT_EQ(rows(*reader, by_key, {Value::integer(id)}), "id,k,v,|" + std::to_string(id) + "," +
                                                                 std::to_string(id * 7) + "," + v + ",");
      EXPECT_EQ(rows(*reader, by_index, {Value::integer(id * 7)}), "id,v,|" + std::to_string(id) + "," + v + ",");
    }
  }
  EXPECT_EQ(catalog_counters().state_reads.load() - reads, 0u);
  EXPECT_EQ(catalog_counters().builds.load() - builds, 0u);
  EXPECT_EQ(compiled_counters().compiles.load() - compiles, 0u);
}

TEST_F(CatalogAfterCommitTest, RollbackReadsTheCatalogOnce) {
  const std::string by_key = "SELECT id, k, v FROM t WHERE id = $1";
  (void)rows(*a_, by_key, {Value::integer(1)});
  // A rolled-back write, then the next statement with nothing committed
  // in between; then again with another connection's DDL in between,
  // which the next statement must see.
  uint64_t builds = catalog_counters().builds.load();
  ok(*a_, "BEGIN");
  insert(*a_, 60);
  ok(*a_, "ROLLBACK");
  EXPECT_EQ(rows(*a_, by_key, {Value::integer(60)}), "id,k,v,");
  EXPECT_EQ(rows(*a_, by_key, {Value::integer(1)}), "id,k,v,|1,7,r1,");
  EXPECT_EQ(catalog_counters().builds.load() - builds, 1u);
  ok(*a_, "BEGIN");
  insert(*a_, 61);
  ok(*a_, "ROLLBACK");
  ok(*b_, "ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 4");
  EXPECT_EQ(rows(*a_, "SELECT * FROM t WHERE id = 1"), "id,k,v,w,|1,7,r1,4,");
  builds = catalog_counters().builds.load();
  ok(*a_, "BEGIN");
  ok(*a_, "ALTER TABLE t ADD COLUMN x INTEGER DEFAULT 5");
  ok(*a_, "ROLLBACK");
  EXPECT_EQ(rows(*a_, "SELECT * FROM t WHERE id = 1"), "id,k,v,w,|1,7,r1,4,");
  EXPECT_EQ(catalog_counters().builds.load() - builds, 1u);
}

TEST_F(CatalogAfterCommitTest, EveryCatalogChangeIsSeenByTheNextStatement) {
  // Each case changes the catalog (or tries to) through one connection,
  // right after row-only commits that both connections took without
  // reading the catalog, and reads through each connection.
  struct Case {
    const char* name;
    std::vector<const char*> change;  // run on the changing connection
    const char* query;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"add column", {"ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 5"}, "SELECT * FROM t WHERE id = 3",
       "id,k,v,w,|3,21,r3,5,"},
      {"add column in a transaction",
       {"BEGIN", "ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 6", "INSERT INTO t (id, k) VALUES (50, 1)", "COMMIT"},
       "SELECT * FROM t WHERE id = 50", "id,k,v,w,|50,1,NULL,6,"},
      {"rolled back column",
       {"BEGIN", "ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 7", "ROLLBACK"}, "SELECT * FROM t WHERE id = 3",
       "id,k,v,|3,21,r3,"},
      {"dropped and made again with another shape",
       {"DROP TABLE t", "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)", "INSERT INTO t VALUES (3, 'new')"},
       "SELECT * FROM t WHERE id = 3", "id,s,|3,new,"},
      {"dropped", {"DROP TABLE t"}, "SELECT * FROM t WHERE id = 3", "table 't' not found"},
      {"index dropped", {"DROP INDEX t_k"}, "EXPLAIN SELECT id FROM t WHERE k = 21", nullptr},
      {"renamed column", {"ALTER TABLE t RENAME COLUMN v TO u"}, "SELECT * FROM t WHERE k = 21", "id,k,u,|3,21,r3,"},
      {"view", {"CREATE VIEW tv AS SELECT id FROM t WHERE id < 2"}, "SELECT * FROM tv", "id,|0,|1,"},
  };
  for (const Case& c : cases) {
    for (int changer = 0; changer < 2; ++changer) {
      SCOPED_TRACE(std::string(c.name) + (changer == 0 ? " by the reader" : " by the other connection"));
      TearDown();
      SetUp();
      Connection& reader = *b_;
      Connection& writer = changer == 0 ? *b_ : *a_;
      // Both connections compile the query and validate their catalogs;
      // then a row-only commit each, the last one recorded for both.
      const std::string before_a = rows(*a_, c.query);
      const std::string before_b = rows(*b_, c.query);
      EXPECT_EQ(before_a, before_b);
      insert(*b_, 90);
      insert(*a_, 91);
      (void)rows(*a_, c.query);
      (void)rows(*b_, c.query);
      for (const char* sql : c.change) ok(writer, sql);
      const std::string after_reader = rows(reader, c.query);
      const std::string after_other = rows(changer == 0 ? *a_ : *b_, c.query);
      EXPECT_EQ(after_reader, after_other);
      if (c.expected != nullptr) {
        EXPECT_EQ(after_reader, c.expected);
      } else {
        EXPECT_NE(after_reader, before_b);
      }
      // A fresh connection reads the same.
      auto fresh = open();
      EXPECT_EQ(rows(*fresh, c.query), after_reader);
    }
  }
}

TEST_F(CatalogAfterCommitTest, ReopenedDatabaseServesItsOwnCatalog) {
  (void)rows(*b_, "SELECT * FROM t WHERE id = 1");
  insert(*a_, 40);
  ok(*a_, "ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 9");
  a_.reset();
  b_.reset();
  db_.reset();
  auto reopened = builder().open();
  ASSERT_TRUE(reopened) << reopened.error().display();
  db_ = *reopened;
  a_ = open();
  EXPECT_EQ(rows(*a_, "SELECT * FROM t WHERE id = 40"), "id,k,v,w,|40,280,r40,9,");
  insert(*a_, 41);
  b_ = open();
  EXPECT_EQ(rows(*b_, "SELECT * FROM t WHERE id = 41"), "id,k,v,w,|41,287,r41,9,");
}

}  // namespace
}  // namespace dz::sql::testing
