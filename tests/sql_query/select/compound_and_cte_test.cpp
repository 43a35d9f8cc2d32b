// Set operations, WITH items (plain, recursive, inlined) and views.
#include <gtest/gtest.h>

#include "select_fixture.hpp"

namespace dz::sql::testing {
namespace {

using Strings = std::vector<std::string>;

class CompoundAndCte : public ::testing::Test {
 protected:
  void SetUp() override {
    db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)",
                    {{I(1), I(0)}, {I(2), I(2)}, {I(3), I(5)}, {I(4), I(20)}});
    db.create_table("CREATE TABLE n (id INTEGER PRIMARY KEY, s TEXT COLLATE NOCASE)", {{I(1), T("a")}, {I(2), T("A")}});
    db.create_view("v", "SELECT a FROM t WHERE a <> 0");
    db.create_view("vstar", "SELECT * FROM t WHERE a <> 0");
    db.create_view("named", "SELECT id, a FROM t WHERE a > 2", {"k"});
  }
  SelectFixture db;
};

TEST_F(CompoundAndCte, QueriesAndTheirRows) {
  const std::string lr = "WITH l(v) AS (SELECT 1 UNION ALL SELECT 1 UNION ALL SELECT 1 UNION ALL SELECT 2), ";
  struct Case {
    std::string sql;
    Strings rows;
  } cases[] = {
      {lr + "r(v) AS (SELECT 1 UNION ALL SELECT 1 UNION ALL SELECT 3) SELECT v FROM l INTERSECT ALL SELECT v FROM r",
       {"1", "1"}},
      {lr + "r(v) AS (SELECT 1 UNION ALL SELECT 3) SELECT v FROM l EXCEPT ALL SELECT v FROM r", {"1", "1", "2"}},
      {lr + "r(v) AS (SELECT 1 UNION ALL SELECT 3) SELECT v FROM l EXCEPT SELECT v FROM r", {"2"}},
      {lr + "r(v) AS (SELECT 3 UNION ALL SELECT 1) SELECT v FROM l INTERSECT SELECT v FROM r", {"1"}},
      {"SELECT 1 UNION SELECT 1", {"1"}},
      {"SELECT 1 UNION ALL SELECT 1", {"1", "1"}},
      {"SELECT 'a' COLLATE NOCASE UNION SELECT 'A'", {"a"}},
      {"SELECT 'a' UNION SELECT 'A'", {"a", "A"}},
      {"SELECT s FROM n UNION SELECT 'a'", {"a"}},
      {"SELECT 1, NULL UNION SELECT 1, NULL", {"1|NULL"}},
      {"SELECT 3 AS x UNION SELECT 1 UNION SELECT 2 ORDER BY x DESC LIMIT 2", {"3", "2"}},
      {"SELECT 3 UNION ALL SELECT 1 UNION ALL SELECT 2 ORDER BY 1 OFFSET 1", {"2", "3"}},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 10000) SELECT count(*) FROM t",
       {"10000"}},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT 1 UNION SELECT n + 1 FROM t WHERE n < 3) "
       "SELECT n FROM t ORDER BY n",
       {"1", "2", "3"}},
      {"WITH RECURSIVE c(n) AS (SELECT 1 UNION SELECT n % 3 + 1 FROM c) SELECT n FROM c", {"1", "2", "3"}},
      {"WITH RECURSIVE f(a, b) AS (SELECT 0, 1 UNION ALL SELECT DISTINCT b, a + b FROM f WHERE b < 20) "
       "SELECT a FROM f",
       {"0", "1", "1", "2", "3", "5", "8", "13"}},
      {"WITH RECURSIVE t AS (SELECT 1) SELECT * FROM t", {"1"}},
      {"WITH a AS (SELECT 1 AS x), b AS (SELECT x FROM a) SELECT x FROM b", {"1"}},
      {"WITH t AS (SELECT 7 AS a) SELECT a FROM t", {"7"}},
      {"WITH c AS (SELECT a FROM t WHERE a <> 0) SELECT a FROM c WHERE 10 / a > 1 ORDER BY a", {"2", "5"}},
      {"WITH c AS (SELECT a FROM t) SELECT x.a FROM c AS x ORDER BY a LIMIT 1", {"0"}},
      {"WITH c AS (SELECT * FROM t) SELECT count(*) FROM c", {"4"}},
      {"WITH c AS (SELECT a FROM t WHERE a > 1) SELECT * FROM c ORDER BY a", {"2", "5", "20"}},
      {"SELECT a FROM v WHERE 10 / a > 1 ORDER BY a", {"2", "5"}},
      {"SELECT a FROM vstar WHERE 10 / a > 1 ORDER BY a", {"2", "5"}},
      {"SELECT vstar.a FROM vstar WHERE vstar.a > 4 ORDER BY 1", {"5", "20"}},
      {"SELECT k, a FROM named ORDER BY k", {"3|5", "4|20"}},
      {"SELECT sum(a) FROM v WHERE a > 2", {"25"}},
      {"SELECT d.a FROM (SELECT a FROM t WHERE a > 4) AS d ORDER BY d.a DESC", {"20", "5"}},
      {"SELECT e.key FROM jsonb_each('{\"a\":1,\"b\":2}'::jsonb) AS e", {"a", "b"}},
      {"SELECT value FROM json_array_elements_text('[3, 4]'::json) ORDER BY value DESC", {"4", "3"}},
      {"SELECT j.x, n FROM JSON_TABLE('[{\"x\":1},{\"x\":2}]'::jsonb, '$[*]' COLUMNS (n FOR ORDINALITY, "
       "x INTEGER PATH '$.x')) AS j ORDER BY x DESC",
       {"2|2", "1|1"}},
      {"SELECT count(*) FROM JSON_TABLE(NULL, '$[*]' COLUMNS (x INTEGER PATH '$.x')) AS j", {"0"}},
      {"SELECT id, a FROM jsonb_populate_recordset(NULL::t, '[{\"id\": 9, \"a\": 1}]'::jsonb)", {"9|1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(render(db.rows(c.sql)), c.rows) << c.sql;
}

TEST_F(CompoundAndCte, Errors) {
  struct Case {
    std::string sql;
    std::string error;
  } cases[] = {
      {"SELECT 1, 2 UNION SELECT 1, 2, 3", "compound column count mismatch: left has 2, right has 3"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 10001) SELECT count(*) FROM t",
       "recursive CTE 't' exceeded maximum iterations (10000)"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1, 2 FROM t) SELECT n FROM t",
       "compound column count mismatch: left has 1, right has 2"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 INTERSECT SELECT n FROM t) SELECT n FROM t",
       "recursive CTE 't' requires UNION or UNION ALL"},
      {"WITH t(a, b) AS (SELECT 1) SELECT * FROM t", "CTE 't' column alias count mismatch: expected 2, got 1"},
      {"SELECT 1 FROM LATERAL (SELECT 1 AS a) AS t", "unsupported: LATERAL is not allowed as the first FROM item"},
      {"SELECT 1 FROM t JOIN json_each('[]') ON true", "unsupported: table function on the right side of JOIN: json_each"},
      {"SELECT * FROM nosuch_fn(1)", "unsupported: table function: nosuch_fn"},
      {"WITH RECURSIVE f(a) AS (SELECT 0 UNION ALL SELECT a FROM (SELECT * FROM f) AS g) SELECT a FROM f",
       "table 'f' not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.error(c.sql), c.error) << c.sql;
}

TEST(ViewNesting, ThirtyTwoExecutedViewsRunAndTheThirtyThirdFails) {
  SelectFixture db;
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)", {{I(1), I(0)}, {I(2), I(2)}});
  db.create_view("v32", "SELECT * FROM t LIMIT 5");
  for (int i = 31; i >= 1; --i) db.create_view("v" + std::to_string(i), "SELECT * FROM v" + std::to_string(i + 1));
  EXPECT_EQ(render(db.rows("SELECT a FROM v1 ORDER BY a")), (Strings{"0", "2"}));
  SelectFixture deeper;
  deeper.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)", {{I(1), I(0)}});
  deeper.create_view("v33", "SELECT * FROM t LIMIT 5");
  for (int i = 32; i >= 1; --i) deeper.create_view("v" + std::to_string(i), "SELECT * FROM v" + std::to_string(i + 1));
  EXPECT_EQ(deeper.error("SELECT a FROM v1"), "circular or too deeply nested view reference: 'v33'");
  deeper.create_view("selfish", "SELECT * FROM selfish");
  EXPECT_EQ(deeper.error("SELECT * FROM selfish"), "circular or too deeply nested view reference: 'selfish'");
}

TEST(WideSources, OutputBeyondSixteenBitPositionsIsRefused) {
  SelectFixture db;
  std::string items;
  for (int i = 0; i < 32768; ++i) items += (i ? ", " : "") + std::string("1 AS c") + std::to_string(i);
  EXPECT_EQ(db.error("WITH w AS (SELECT " + items + ") SELECT *, * FROM w"),
            "invalid value: schema exceeds 65535 logical columns");
  auto one = db.query("WITH w AS (SELECT " + items + ") SELECT * FROM w");
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(one->columns.size(), 32768u);
}

}  // namespace
}  // namespace dz::sql::testing
