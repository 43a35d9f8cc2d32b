// Entry points up to the executors: parameter counts, the bounded query
// refusal, scripts, the statement cache and the placeholder count.
#include "connection_fixture.hpp"
#include "sql/connection/read_budget.hpp"
#include "sql/connection/statement_kinds.hpp"
#include "sql/parser/convert/parse_sql.hpp"

namespace dz::sql::testing {
namespace {

TEST_F(ConnectionTest, ParameterCountIsCheckedBeforeAnythingRuns) {
  auto c = open();
  EXPECT_EQ(run_params(*c, "SELECT $2", {Value::integer(1)}), "parameter count mismatch: expected 2, got 1");
  EXPECT_EQ(run_params(*c, "SELECT 1", {Value::integer(1)}), "parameter count mismatch: expected 0, got 1");
  // A second run of the same text answers from the cache with the same check.
  EXPECT_EQ(run_params(*c, "SELECT $2", {}), "parameter count mismatch: expected 2, got 0");
  EXPECT_EQ(run_params(*c, "SELEC 1", {}).rfind("parse error", 0), 0u);
}

TEST(PlaceholderCount, HighestNumberThroughEveryClause) {
  struct Case {
    const char* sql;
    uint64_t count;
  };
  const Case cases[] = {
      {"SELECT $3", 3},
      {"SELECT 1", 0},
      {"SELECT a FROM t WHERE a = $1 AND b IN (SELECT c FROM u WHERE d = $4)", 4},
      {"SELECT a FROM t ORDER BY a LIMIT $2 OFFSET $5", 5},
      {"SELECT a FROM t UNION SELECT b FROM u WHERE b > $2", 2},
      {"WITH w AS (SELECT $6 AS x) SELECT x FROM w", 6},
      {"INSERT INTO t VALUES ($1, $2), ($3, 1 + $7)", 7},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET b = $3 WHERE t.c = $4 RETURNING $5", 5},
      {"UPDATE t SET a = $2 WHERE b = $1", 2},
      {"DELETE FROM t WHERE a = 1 + 2 * $9 RETURNING a", 9},
      {"EXPLAIN SELECT $2", 2},
      {"CREATE VIEW v AS SELECT $1", 0},
      {"SELECT CASE WHEN $1 THEN $8 ELSE coalesce($2, $3) END", 8},
  };
  for (const Case& k : cases) {
    auto s = parse_sql(k.sql, false);
    ASSERT_TRUE(s) << k.sql << ": " << s.error().display();
    EXPECT_EQ(count_statement_parameters(*s), k.count) << k.sql;
  }
}

TEST(StatementKinds, MutatingAndDdlClassification) {
  struct Case {
    const char* sql;
    bool mutating;
    bool ddl;
  };
  const Case cases[] = {
      {"SELECT 1", false, false},
      {"WITH d AS (DELETE FROM t RETURNING a) SELECT * FROM d", true, false},
      {"INSERT INTO t VALUES (1)", true, false},
      {"EXPLAIN UPDATE t SET a = 1", false, false},
      {"EXPLAIN ANALYZE UPDATE t SET a = 1", true, false},
      {"EXPLAIN ANALYZE CREATE TABLE x (a INTEGER PRIMARY KEY)", true, true},
      {"CREATE TABLE x (a INTEGER PRIMARY KEY)", true, true},
      {"TRUNCATE t", true, false},
      {"BEGIN", false, false},
      {"SET TIME ZONE 'UTC'", false, false},
  };
  for (const Case& k : cases) {
    auto s = parse_sql(k.sql, false);
    ASSERT_TRUE(s) << k.sql << ": " << s.error().display();
    EXPECT_EQ(statement_is_mutating(*s), k.mutating) << k.sql;
    EXPECT_EQ(statement_is_ddl(*s), k.ddl) << k.sql;
  }
}

TEST_F(ConnectionTest, BoundedQueriesAcceptOnlyReadOnlySelects) {
  auto c = open();
  const std::string refusal = "unsupported: bounded queries accept read-only SELECT statements only";
  for (const char* sql : {"INSERT INTO t VALUES (1)", "EXPLAIN SELECT 1", "BEGIN", "DROP TABLE t",
                          "WITH d AS (DELETE FROM t RETURNING a) SELECT * FROM d"}) {
    auto r = c->query_read_only(sql, {});
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().display(), refusal) << sql;
  }
  // Under a read-budget scope `query` is bounded the same way.
  auto budget = std::make_shared<txn::ReadBudget>();
  {
    ReadBudgetScope scope(budget);
    auto r = c->query("BEGIN", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), refusal);
    EXPECT_FALSE(c->in_transaction());
  }
  // Outside any scope `query` accepts anything.
  auto r = c->query("BEGIN", {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->columns.empty());
  EXPECT_TRUE(c->in_transaction());
}

TEST_F(ConnectionTest, ScriptsRunStatementByStatement) {
  auto c = open();
  // A text that does not parse runs nothing.
  ScriptResult bad = c->execute_script("BEGIN; SELEC 1; COMMIT");
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(bad.results.empty());
  EXPECT_FALSE(c->in_transaction());
  // The first failing statement ends the script; earlier ones stay done.
  ScriptResult part = c->execute_script("BEGIN; SAVEPOINT a; RELEASE SAVEPOINT b; COMMIT");
  ASSERT_TRUE(part.error);
  EXPECT_EQ(part.error->display(), "savepoint 'b' does not exist");
  EXPECT_EQ(part.results.size(), 2u);
  EXPECT_TRUE(c->in_transaction());
  ScriptResult done = c->execute_script("ROLLBACK; BEGIN READ ONLY; COMMIT;");
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.results.size(), 3u);
  EXPECT_FALSE(c->in_transaction());
}

TEST_F(ConnectionTest, StatementCacheKeepsTheSixtyFourMostRecentTexts) {
  auto c = open();
  auto text = [](int i) { return "SAVEPOINT s" + std::to_string(i); };
  ASSERT_TRUE(c->execute("BEGIN"));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(c->execute(text(i)));
  EXPECT_EQ(c->statement_cache().size(), 64u);
  ASSERT_TRUE(c->execute(text(0)));  // now the most recently used
  ASSERT_TRUE(c->execute(text(64)));  // evicts s1, the least recently used
  EXPECT_EQ(c->statement_cache().size(), 64u);
  EXPECT_TRUE(c->statement_cache().contains(text(0)));
  EXPECT_FALSE(c->statement_cache().contains(text(1)));
  EXPECT_TRUE(c->statement_cache().contains(text(2)));
  // Texts differing in case or spacing are separate entries.
  EXPECT_FALSE(c->statement_cache().contains("savepoint s3"));
  ASSERT_TRUE(c->execute("savepoint s3"));  // evicts s2
  EXPECT_TRUE(c->statement_cache().contains("savepoint s3"));
  EXPECT_TRUE(c->statement_cache().contains(text(3)));
  EXPECT_FALSE(c->statement_cache().contains(text(2)));
  ASSERT_TRUE(c->execute("ROLLBACK"));
  // CREATE TABLE is parsed at every run and never cached.
  (void)c->execute("CREATE TABLE x (a INTEGER PRIMARY KEY)");
  EXPECT_FALSE(c->statement_cache().contains("CREATE TABLE x (a INTEGER PRIMARY KEY)"));
}

}  // namespace
}  // namespace dz::sql::testing
