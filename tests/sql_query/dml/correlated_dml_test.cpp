// UPDATE and DELETE whose WHERE and SET read the target row through
// subqueries, against SQLite on seeded random tables with NULLs: EXISTS and
// NOT EXISTS (the key-lookup form, and the same clause under CASE, which is
// evaluated row by row; with conditions on the row beyond the keys, and
// over a view), IN and NOT IN, scalar subqueries, rows sharing a
// correlation key but not IN's left operand, a residual plain condition,
// and SET values read from the table as it was before the statement.
#include <fmt/format.h>
#include <sqlite3.h>

#include <random>

#include "dml_fixture.hpp"
#include "sqlite_lines.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/write/correlated_filter.hpp"
#include "sql/write/dml_services.hpp"

namespace dz::sql::dml_testing {
namespace {

struct Form {
  const char* sql;
  // When set, the rows the statement must leave, read from SQLite before it
  // runs: SQLite's own UPDATE lets later rows see earlier rows' new values.
  const char* before = nullptr;
};

// Each statement as SQLite and this engine both run it.
const Form kForms[] = {
    {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.x)"},
    {"DELETE FROM t WHERE CASE WHEN 1 THEN EXISTS (SELECT 1 FROM u WHERE u.a = t.x) END"},
    {"DELETE FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.a = t.x)"},
    {"DELETE FROM t WHERE CASE WHEN 1 THEN NOT EXISTS (SELECT 1 FROM u WHERE u.a = t.x) END"},
    {"DELETE FROM t WHERE t.y > 5 AND EXISTS (SELECT 1 FROM u WHERE u.a = t.x AND u.b < 4)"},
    {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.x) AND NOT EXISTS (SELECT 1 FROM u WHERE u.b = t.y)"},
    {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.x AND u.b = t.y)"},
    {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.x AND u.b > t.y)"},
    {"DELETE FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE (u.b < t.y OR t.y IS NULL) AND t.x = u.a)"},
    {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM uv WHERE uv.a = t.x AND uv.b <> t.y)"},
    {"UPDATE t SET y = -1 WHERE NOT EXISTS (SELECT a FROM uv WHERE uv.a = t.x) AND y IS NOT NULL"},
    {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a > t.x)"},
    {"DELETE FROM t WHERE x IN (SELECT a FROM u WHERE u.b = t.y)"},
    {"DELETE FROM t WHERE y IN (SELECT b FROM u WHERE u.a = t.x)"},
    {"DELETE FROM t WHERE x NOT IN (SELECT a FROM u WHERE u.b > t.y)"},
    {"DELETE FROM t WHERE y > (SELECT count(*) FROM u WHERE u.a = t.x)"},
    {"DELETE FROM t WHERE CASE WHEN y > 2 THEN EXISTS (SELECT 1 FROM u WHERE u.a = t.x) ELSE 0 END"},
    {"DELETE FROM t WHERE x IN (SELECT a FROM u) AND y IS NOT NULL"},
    {"UPDATE t SET y = (SELECT max(b) FROM u WHERE u.a = t.x)"},
    {"UPDATE t SET y = y + 1, x = (SELECT count(*) FROM u WHERE u.a = t.x) WHERE EXISTS "
     "(SELECT 1 FROM u WHERE u.b = t.y)"},
    {"UPDATE t SET y = CASE WHEN x > 3 THEN (SELECT min(b) FROM u WHERE u.a = t.x) ELSE -1 END"},
    {"UPDATE t SET y = COALESCE((SELECT max(b) FROM u WHERE u.a = t.x), (SELECT count(*) FROM u))"},
    {"UPDATE t SET y = (SELECT max(y) FROM t AS t2 WHERE t2.x = t.x) + 1",
     "SELECT id, x, (SELECT max(y) FROM t AS t2 WHERE t2.x = t.x) + 1 FROM t ORDER BY id"},
    {"UPDATE t SET x = y, y = (SELECT count(*) FROM t AS t2 WHERE t2.y = t.y)",
     "SELECT id, y, (SELECT count(*) FROM t AS t2 WHERE t2.y = t.y) FROM t ORDER BY id"},
    {"UPDATE t SET y = (SELECT sum(x) FROM t) WHERE x IN (SELECT a FROM u WHERE u.b = t.y)"},
    {"UPDATE t SET x = (SELECT count(*) FROM u WHERE u.a IS NOT NULL AND u.a = t.y) WHERE t.id > 10"},
};

class CorrelatedDml : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { install_dml_services(); }
};

TEST_F(CorrelatedDml, MatchesSqliteOnRandomTables) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto value = [&](int hi) { return pick(0, 5) == 0 ? std::string("NULL") : std::to_string(pick(0, hi)); };
    std::vector<std::string> inserts;
    for (int id = 0; id < 30; ++id) inserts.push_back(fmt::format("INSERT INTO t VALUES ({}, {}, {})", id, value(8), value(8)));
    // An empty u in some rounds: EXISTS keeps nothing, NOT EXISTS everything.
    const int u_rows = seed % 4 == 0 ? 0 : pick(1, 15);
    for (int k = 0; k < u_rows; ++k) inserts.push_back(fmt::format("INSERT INTO u VALUES ({}, {}, {})", k, value(8), value(8)));
    for (const Form& form : kForms) {
      DmlDb db;
      db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER)");
      db.ok("CREATE TABLE u (k INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
      db.ok("CREATE VIEW uv AS SELECT a, b FROM u WHERE b IS NOT NULL");
      Sqlite lite;
      lite.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER)");
      lite.exec("CREATE TABLE u (k INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
      lite.exec("CREATE VIEW uv AS SELECT a, b FROM u WHERE b IS NOT NULL");
      for (const std::string& s : inserts) {
        db.ok(s);
        lite.exec(s);
      }
      // Half the rounds read rows the same transaction wrote.
      if (seed % 2 == 0) db.commit();
      const std::string ours = db.affected(form.sql);
      Lines expected;
      if (form.before != nullptr) {
        expected = lite.rows(form.before);
        EXPECT_EQ(ours, std::to_string(expected.size())) << "seed " << seed << ": " << form.sql;
      } else {
        lite.exec(form.sql);
        EXPECT_EQ(ours, std::to_string(lite.changes())) << "seed " << seed << ": " << form.sql;
        expected = lite.rows("SELECT id, x, y FROM t ORDER BY id");
      }
      db.commit();
      EXPECT_EQ(db.query("SELECT id, x, y FROM t ORDER BY id"), expected) << "seed " << seed << ": " << form.sql;
    }
  }
}

TEST_F(CorrelatedDml, KeyedExistsTakesTheLookup) {
  DmlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER)");
  db.ok("CREATE TABLE u (k INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  db.ok("CREATE VIEW uv AS SELECT * FROM u");
  // Answered by one keyed read of the source: a key equality, items that
  // cannot fail, no grouping, aggregate or limit; other conditions may read
  // the target row.
  struct Case {
    const char* where;
    bool lookup;
  };
  const Case cases[] = {
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.x)", true},
      {"t.y > 5 AND NOT EXISTS (SELECT 1 FROM u AS v WHERE v.a = t.x AND v.b < 3)", true},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.x AND u.b = t.y) AND EXISTS (SELECT 1 FROM u WHERE u.b = t.x)", true},
      {"EXISTS (SELECT * FROM u WHERE u.a = t.x)", true},
      {"EXISTS (SELECT u.b, k FROM u WHERE u.a = t.x)", true},
      {"EXISTS (SELECT t.y FROM u WHERE u.a = t.x)", false},
      {"EXISTS (SELECT 1 FROM uv WHERE uv.a = t.x)", true},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.x AND u.b > t.y)", true},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.x AND (u.b = t.y OR t.y IS NULL))", true},
      // `t.y + 1` can overflow: the per-row road evaluates it after a NULL key too.
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.x AND (u.b = t.y + 1 OR t.y IS NULL))", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.x AND u.b / 0 > 1)", false},
      {"EXISTS (SELECT u.b / 0 FROM u WHERE u.a = t.x)", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.x LIMIT 1)", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.x GROUP BY u.b)", false},
      {"EXISTS (SELECT count(*) FROM u WHERE u.a = t.x)", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.x AND random() > 0.5)", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.x AND u.b > t.y + random())", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a > t.x)", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.x OR u.b = t.y)", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.x AND u.b IN (SELECT y FROM t AS t2 WHERE t2.id = t.id))", false},
      {"EXISTS (SELECT 1 FROM u JOIN u AS w ON w.k = u.k WHERE u.a = t.x)", false},
      {"x IN (SELECT a FROM u WHERE u.b = t.y)", false},
  };
  const TableSchema& table = *db.schema().table("t");
  for (const Case& c : cases) {
    auto parsed = parse_sql(std::string("DELETE FROM t WHERE ") + c.where, false);
    ASSERT_TRUE(parsed) << c.where;
    const DeleteStmt& del = std::get<DeleteStmt>(parsed->v);
    EXPECT_EQ(subquery_lookup_eligible(db.context(), **del.where_clause, table, "t"), c.lookup) << c.where;
  }
}

TEST_F(CorrelatedDml, ACancelledFilterChangesNothing) {
  DmlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER)");
  db.ok("CREATE TABLE u (k INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  for (int i = 0; i < 600; ++i) db.ok(fmt::format("INSERT INTO t VALUES ({}, {}, {})", i, i % 7, i % 5));
  db.ok("INSERT INTO u VALUES (1, 3, 3)");
  db.commit();
  const TreeEntries before = db.tree("t");
  const CancelFlag cancel = CancelFlag::make();
  cancel.cancel();
  WriteContext ctx = db.context();
  ctx.cancel = &cancel;
  const char* forms[] = {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.x)",
                         "DELETE FROM t WHERE y > (SELECT count(*) FROM u WHERE u.a = t.x)",
                         "UPDATE t SET y = (SELECT max(b) FROM u WHERE u.a = t.x)"};
  for (const char* sql : forms) {
    auto parsed = parse_sql(sql, false);
    ASSERT_TRUE(parsed);
    auto r = std::holds_alternative<DeleteStmt>(parsed->v)
                 ? write_services().execute_delete(ctx, std::get<DeleteStmt>(parsed->v), nullptr)
                 : write_services().execute_update(ctx, std::get<UpdateStmt>(parsed->v), nullptr);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().display(), "storage error: the operation was cancelled") << sql;
    EXPECT_EQ(db.tree("t"), before) << sql;
  }
}

}  // namespace
}  // namespace dz::sql::dml_testing
