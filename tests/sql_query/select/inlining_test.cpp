// Which WITH items, views and derived tables merge into the SELECT that
// reads them, and the merged statement's shape.
#include <gtest/gtest.h>

#include "select_fixture.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/select/source_merge.hpp"

namespace dz::sql::select_test {
namespace {

SelectQuery parse_query(const std::string& sql) {
  auto st = parse_sql(sql, false);
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().display());
  return std::get<SelectQuery>(st->v);
}

const NamedResultTest kNone = [](std::string_view) { return false; };

TEST(Inlining, WithItemShapes) {
  SelectFixture db;
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  struct Case {
    const char* sql;
    bool merged;
  } cases[] = {
      {"WITH c AS (SELECT a, b FROM t WHERE a > 1) SELECT b FROM c WHERE b < 5", true},
      {"WITH c AS (SELECT * FROM t) SELECT count(*) FROM c", true},
      {"WITH c AS (SELECT a FROM t) SELECT * FROM c", true},
      {"WITH c AS (SELECT a FROM t) SELECT x.a FROM c AS x", true},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM C", true},
      {"WITH c AS (SELECT a AS z FROM t) SELECT z FROM c", true},
      {"WITH c AS (SELECT a + 1 FROM t) SELECT * FROM c", true},
      {"WITH c AS (SELECT a FROM t WHERE t.a > 1) SELECT a FROM c", true},
      {"WITH c AS (SELECT a FROM t), d AS (SELECT 1) SELECT a FROM c", true},
      {"WITH c(x) AS (SELECT a FROM t) SELECT x FROM c", true},
      {"WITH c AS (SELECT id, a FROM t) SELECT t.b FROM t JOIN c ON c.id = t.id", true},
      {"WITH c AS (SELECT id, a FROM t) SELECT t.b FROM c JOIN t ON c.id = t.id WHERE c.a = 3", true},
      // A column the item does not show, or two of one name.
      {"WITH c AS (SELECT a FROM t) SELECT b FROM c", false},
      {"WITH c AS (SELECT a, a FROM t) SELECT * FROM c", false},
      {"WITH c(x, y) AS (SELECT a FROM t) SELECT x FROM c", false},
      // Rows the outer statement could not get back once merged.
      {"WITH c AS (SELECT DISTINCT a FROM t) SELECT a FROM c", false},
      {"WITH c AS (SELECT a FROM t LIMIT 3) SELECT a FROM c", false},
      {"WITH c AS (SELECT a FROM t ORDER BY a) SELECT a FROM c", false},
      {"WITH c AS (SELECT a, count(*) AS n FROM t GROUP BY a) SELECT n FROM c", false},
      {"WITH c AS (SELECT id, random() AS r FROM t) SELECT r FROM c", false},
      {"WITH c AS (SELECT id, a FROM t) SELECT t.b FROM t LEFT JOIN c ON c.id = t.id", false},
      // Read other than once by the main SELECT.
      {"WITH RECURSIVE c AS (SELECT a FROM t) SELECT a FROM c", false},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM t", false},
      {"WITH c AS (SELECT id FROM t) SELECT c.id FROM c JOIN c AS d ON c.id = d.id", false},
      {"WITH c AS (SELECT a FROM t), d AS (SELECT a FROM c) SELECT a FROM d", false},
      {"WITH c AS (SELECT a FROM t WHERE a IN (SELECT 1)) SELECT a FROM c", false},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM c WHERE a IN (SELECT a FROM c)", false},
      // Beside subqueries that keep their meaning: none reads a column the
      // item hides, nor the item itself.
      {"WITH c AS (SELECT a FROM t) SELECT a FROM c WHERE a IN (SELECT 1)", true},
      {"WITH c AS (SELECT id, a FROM t) SELECT a FROM c WHERE EXISTS (SELECT 1 FROM t AS u WHERE u.b = c.id)", true},
      {"WITH c AS (SELECT a AS z FROM t) SELECT z FROM c WHERE z IN (SELECT b FROM t)", true},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM c WHERE EXISTS (SELECT 1 WHERE b = 1)", false},
      {"WITH c AS (SELECT a AS z FROM t) SELECT z FROM c WHERE EXISTS (SELECT 1 WHERE c.z = 1)", false},
  };
  for (const Case& c : cases) {
    const SelectQuery q = parse_query(c.sql);
    EXPECT_EQ(merge_single_use_ctes(db.schema(), kNone, q).has_value(), c.merged) << c.sql;
  }
}

TEST(Inlining, MergedStatementKeepsTheItemsConditionFirst) {
  SelectFixture db;
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  const SelectQuery q = parse_query("WITH c AS (SELECT a, b FROM t WHERE a > 1) SELECT b FROM c WHERE b < 5");
  const auto merged = merge_single_use_ctes(db.schema(), kNone, q);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->ctes.empty());
  const SelectStmt& s = *std::get<Box<SelectStmt>>(merged->body.v);
  EXPECT_EQ(s.from, "t");
  EXPECT_EQ(s.from_alias, std::optional<std::string>("c"));
  const auto* and_op = (*s.where_clause)->as<expr::BinaryOp>();
  ASSERT_NE(and_op, nullptr);
  EXPECT_EQ(and_op->op, BinaryOperator::And);
  ASSERT_NE(and_op->left->as<expr::BinaryOp>(), nullptr);
  EXPECT_EQ(and_op->left->as<expr::BinaryOp>()->op, BinaryOperator::Gt);
}

TEST(Inlining, ViewsAndDerivedTables) {
  SelectFixture db;
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  db.create_table("CREATE TABLE e (src INTEGER, dst INTEGER, PRIMARY KEY (src, dst))");
  db.create_view("vs", "SELECT * FROM t WHERE a > 1");
  db.create_view("vj", "SELECT t.id, e.dst FROM t JOIN e ON e.src = t.id");
  db.create_view("va", "SELECT id, a FROM t", {"k", "m"});
  db.create_view("vv", "SELECT id, a FROM vs WHERE id > 0");
  db.create_view("vg", "SELECT a, count(*) AS n FROM t GROUP BY a");
  db.create_view("loop1", "SELECT * FROM loop2");
  db.create_view("loop2", "SELECT * FROM loop1");
  struct Case {
    const char* sql;
    const char* from;  // the merged statement's FROM item; null: not merged
  } cases[] = {
      {"SELECT a FROM vs WHERE a < 5", "t"},
      {"SELECT * FROM vj WHERE id = 3", "t"},
      {"SELECT k FROM va WHERE m = 2", "t"},
      {"SELECT a FROM vv", "t"},
      {"SELECT * FROM (SELECT id, a FROM t) s WHERE s.id = 1", "t"},
      {"SELECT * FROM (SELECT id FROM (SELECT id FROM t) x) y WHERE y.id = 1", "t"},
      {"SELECT t.a FROM t JOIN (SELECT dst FROM e WHERE src = 1) x ON t.id = x.dst", "t"},
      {"SELECT x.dst FROM (SELECT dst FROM e WHERE src = 1) x JOIN t ON t.id = x.dst", "e"},
      {"SELECT a FROM va", nullptr},
      {"SELECT n FROM vg WHERE a = 1", nullptr},
      {"SELECT * FROM loop1", nullptr},
      {"SELECT t.a FROM t LEFT JOIN vs ON vs.id = t.id", nullptr},
      {"SELECT * FROM vs a JOIN vs b ON a.id = b.id", nullptr},
      {"SELECT * FROM (SELECT a, count(*) AS n FROM t GROUP BY a) s", nullptr},
  };
  for (const Case& c : cases) {
    const SelectQuery q = parse_query(c.sql);
    const auto merged = merge_from_sources(db.schema(), kNone, *std::get<Box<SelectStmt>>(q.body.v));
    if (c.from == nullptr) {
      EXPECT_FALSE(merged) << c.sql;
      continue;
    }
    ASSERT_TRUE(merged) << c.sql;
    EXPECT_EQ(merged->from, c.from) << c.sql;
    EXPECT_FALSE(merged->from_subquery) << c.sql;
  }
  // A WITH item of the statement named like the table a view reads keeps
  // the view whole: the view reads the table.
  const SelectQuery q = parse_query("SELECT a FROM vs");
  const NamedResultTest shadowing = [](std::string_view folded) { return folded == "t"; };
  EXPECT_FALSE(merge_from_sources(db.schema(), shadowing, *std::get<Box<SelectStmt>>(q.body.v)));
}

}  // namespace
}  // namespace dz::sql::select_test
