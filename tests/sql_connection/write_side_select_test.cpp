// Queries inside a write transaction through the connection: SELECTs after
// writes, subqueries of UPDATE and DELETE, INSERT ... SELECT and WITH around
// writes see the transaction's own rows; the SELECT executor's refusals and
// limits are those of the read side.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "connection_fixture.hpp"
#include "sql/eval/value_text.hpp"

namespace dz::sql::testing {
namespace {

using Lines = std::vector<std::string>;

class WriteSideSelectTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    c_ = open();
    ASSERT_NE(c_, nullptr);
  }

  void ok(std::string_view sql) { ASSERT_EQ(run(*c_, sql), "ok") << sql; }
  void ok_all(std::initializer_list<std::string_view> sqls) {
    for (std::string_view s : sqls) ok(s);
  }
  // Rows of a statement as "v|v|v" lines, or its error text as the one line.
  Lines rows(std::string_view sql) {
    auto r = c_->execute(sql);
    if (!r) return {r.error().display()};
    if (!r->is_query()) return {"count " + std::to_string(r->affected())};
    Lines out;
    for (const Row& row : r->query().rows) {
      std::string s;
      for (const Value& v : row) s += (s.empty() ? "" : "|") + value_display(v);
      out.push_back(s);
    }
    return out;
  }

  std::unique_ptr<Connection> c_;
};

TEST_F(WriteSideSelectTest, SubqueriesOfWritesSeeTheTransactionsRows) {
  ok_all({"CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)", "CREATE TABLE t2 (id INTEGER PRIMARY KEY)",
          "CREATE TABLE u (k INTEGER PRIMARY KEY, c INTEGER)", "INSERT INTO u VALUES (1, 0)",
          "INSERT INTO t VALUES (1, 5), (2, 7)"});
  ok("BEGIN");
  ok_all({"INSERT INTO t VALUES (3, 9), (4, 1)", "INSERT INTO t2 VALUES (2), (4)"});
  EXPECT_EQ(rows("SELECT count(*) FROM t"), Lines{"4"});
  EXPECT_EQ(rows("UPDATE u SET c = (SELECT COUNT(*) FROM t)"), Lines{"count 1"});
  EXPECT_EQ(rows("SELECT c FROM u"), Lines{"4"});
  EXPECT_EQ(rows("DELETE FROM t WHERE id IN (SELECT id FROM t2)"), Lines{"count 2"});
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), (Lines{"1", "3"}));
  // Every row gets the maximum the table had before the statement.
  ok("INSERT INTO t VALUES (5, 2)");
  EXPECT_EQ(rows("UPDATE t SET x = (SELECT max(x) + 1 FROM t)"), Lines{"count 3"});
  EXPECT_EQ(rows("SELECT id, x FROM t ORDER BY id"), (Lines{"1|10", "3|10", "5|10"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t OFFSET 1"), Lines{});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM t LIMIT 0"), Lines{});
  // INSERT ... SELECT and WITH around writes read the same way.
  ok("INSERT INTO t2 SELECT id + 100 FROM t WHERE x = 10");
  EXPECT_EQ(rows("SELECT id FROM t2 ORDER BY id"), (Lines{"2", "4", "101", "103", "105"}));
  EXPECT_EQ(rows("WITH gone AS (DELETE FROM t2 WHERE id > 100 RETURNING id) SELECT count(*) FROM gone"),
            Lines{"3"});
  EXPECT_EQ(rows("WITH big AS (SELECT id FROM t2) UPDATE u SET c = (SELECT sum(id) FROM big)"), Lines{"count 1"});
  EXPECT_EQ(rows("SELECT c FROM u"), Lines{"6"});
  ok("ROLLBACK");
  EXPECT_EQ(rows("SELECT count(*) FROM t"), Lines{"2"});
}

TEST_F(WriteSideSelectTest, RefusalsAndLimitsAreTheReadSidesOwn) {
  ok_all({"CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT)", "CREATE VIEW v0 AS SELECT * FROM t"});
  for (int i = 1; i <= 33; ++i) ok(fmt::format("CREATE VIEW v{} AS SELECT * FROM v{}", i, i - 1));
  ok("BEGIN");
  ok("INSERT INTO t VALUES (1, '[1, 2]')");
  // v0 folds into the query reading it, so v32 expands 32 views and v33
  // fails at the 33rd, v1.
  EXPECT_EQ(rows("SELECT id FROM v32"), Lines{"1"});
  EXPECT_EQ(rows("SELECT id FROM v33"), Lines{"circular or too deeply nested view reference: 'v1'"});
  EXPECT_EQ(rows("SELECT id FROM v32"), Lines{"1"});
  EXPECT_EQ(rows("SELECT * FROM t JOIN json_each(t.x) ON true"),
            Lines{"unsupported: table function on the right side of JOIN: json_each"});
  EXPECT_EQ(rows("SELECT * FROM nope"), Lines{"table 'nope' not found"});
  ok("COMMIT");
}

TEST_F(WriteSideSelectTest, NearestRowsInsideAWriteAreExactAndIncludeNewRows) {
  ok_all({"CREATE TABLE d (id INTEGER PRIMARY KEY, emb VECTOR(2))",
          "CREATE INDEX d_ann ON d USING ann (emb) WITH (metric = 'l2')", "CREATE TABLE picked (id INTEGER)"});
  for (int i = 0; i < 40; ++i) ok(fmt::format("INSERT INTO d VALUES ({}, '[{}, 0]'::VECTOR(2))", i, 10 + i));
  ok("BEGIN");
  ok("INSERT INTO d VALUES (100, '[0.5, 0]'::VECTOR(2)), (101, '[1, 0]'::VECTOR(2))");
  ok("INSERT INTO picked SELECT id FROM d ORDER BY emb <-> '[0, 0]'::VECTOR(2) LIMIT 5");
  EXPECT_EQ(rows("SELECT id FROM picked ORDER BY id"), (Lines{"0", "1", "2", "100", "101"}));
  EXPECT_EQ(rows("DELETE FROM picked WHERE id IN (SELECT id FROM d ORDER BY emb <-> '[0, 0]'::VECTOR(2) LIMIT 2)"),
            Lines{"count 2"});
  ok("COMMIT");
}

TEST_F(WriteSideSelectTest, SetSubqueriesRecomputedForAChangedRowSeeTheStatementsStart) {
  ok_all({"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c INTEGER)",
          "CREATE TABLE u (k INTEGER PRIMARY KEY)", "INSERT INTO t VALUES (1, 1, 0, 0), (2, 0, 0, 0), (3, 1, 0, 0)",
          "CREATE TRIGGER tr AFTER UPDATE OF b ON t FOR EACH ROW BEGIN INSERT INTO u VALUES (NEW.id + 100); "
          "UPDATE t SET c = c + 1 WHERE id = 3; END"});
  ok("BEGIN");
  ok("INSERT INTO u VALUES (1), (2)");
  // Row 3 changes under the statement (the trigger bumps c, once per row):
  // its SET value is computed again, from u as it was before the statement
  // (2 rows), even though the trigger's inserts rewrote u's page in place
  // since.
  EXPECT_EQ(rows("UPDATE t SET b = CASE WHEN a > 0 THEN (SELECT count(*) FROM u) ELSE 0 END"), Lines{"count 3"});
  EXPECT_EQ(rows("SELECT id, b, c FROM t ORDER BY id"), (Lines{"1|2|0", "2|0|0", "3|2|3"}));
  EXPECT_EQ(rows("SELECT count(*) FROM u"), Lines{"5"});
  ok("ROLLBACK");
}

TEST_F(WriteSideSelectTest, RowReadingSetSubqueriesRefuseARowChangedUnderTheStatement) {
  ok_all({"CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, b INTEGER, c INTEGER)",
          "CREATE TABLE u (k INTEGER, v INTEGER)", "INSERT INTO t VALUES (1, 1, 0, 0), (2, 2, 0, 0), (3, 1, 0, 0)",
          "INSERT INTO u VALUES (1, 10), (1, 15), (2, 20)"});
  // Without a trigger every row reads its own key's maximum.
  EXPECT_EQ(rows("UPDATE t SET b = (SELECT max(v) FROM u WHERE u.k = t.k)"), Lines{"count 3"});
  EXPECT_EQ(rows("SELECT id, b FROM t ORDER BY id"), (Lines{"1|15", "2|20", "3|15"}));
  ok("CREATE TRIGGER tr BEFORE UPDATE OF b ON t FOR EACH ROW BEGIN UPDATE t SET c = c + 1 WHERE id = 3; END");
  EXPECT_EQ(rows("UPDATE t SET b = (SELECT max(v) FROM u WHERE u.k = t.k)"),
            Lines{"unsupported: SET subqueries that read the row, for a row a cascade or trigger changed earlier in "
                  "the same UPDATE"});
  EXPECT_EQ(rows("SELECT id, b, c FROM t ORDER BY id"), (Lines{"1|15|0", "2|20|0", "3|15|0"}));
}

TEST_F(WriteSideSelectTest, CorrelatedWhereUnderCaseAndLookupAgree) {
  ok_all({"CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER)", "CREATE TABLE u (a INTEGER)",
          "INSERT INTO t VALUES (1, 1, 9), (2, NULL, 9), (3, 3, 1), (4, 4, 9)", "INSERT INTO u VALUES (1), (4), (NULL)"});
  ok("BEGIN");
  ok("INSERT INTO u VALUES (3)");
  EXPECT_EQ(rows("SELECT id FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.a = t.x) ORDER BY id"), Lines{"2"});
  EXPECT_EQ(rows("DELETE FROM t WHERE t.y > 5 AND EXISTS (SELECT 1 FROM u WHERE u.a = t.x)"), Lines{"count 2"});
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), (Lines{"2", "3"}));
  EXPECT_EQ(rows("DELETE FROM t WHERE CASE WHEN id > 0 THEN NOT EXISTS (SELECT 1 FROM u WHERE u.a = t.x) END"),
            Lines{"count 1"});
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), Lines{"3"});
  ok("COMMIT");
}

// A cancel arriving while the per-row filter runs ends the statement: the
// flag is read every 256 rows, so a filter that would take minutes stops
// at once, and nothing is deleted.
TEST_F(WriteSideSelectTest, CancelStopsACorrelatedPerRowFilterMidway) {
  ok_all({"CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)", "CREATE TABLE u (a INTEGER)"});
  std::string t_rows, u_rows;
  for (int i = 1; i <= 20000; ++i) {
    t_rows += fmt::format("{}({}, {})", i == 1 ? "" : ", ", i, i);
    u_rows += fmt::format("{}({})", i == 1 ? "" : ", ", i);
  }
  ok("INSERT INTO t VALUES " + t_rows);
  ok("INSERT INTO u VALUES " + u_rows);
  CancelFlag flag = CancelFlag::make();
  db_->set_cancel(flag);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flag.cancel();
  });
  // Under CASE every row runs its own subquery: 20,000 scans of u.
  const Lines result =
      rows("DELETE FROM t WHERE CASE WHEN id > 0 THEN EXISTS (SELECT 1 FROM u WHERE u.a = t.x + 20000) END");
  canceller.join();
  db_->set_cancel(CancelFlag());
  EXPECT_EQ(result, Lines{"storage error: the operation was cancelled"});
  EXPECT_EQ(rows("SELECT count(*) FROM t"), Lines{"20000"});
}

}  // namespace
}  // namespace dz::sql::testing
