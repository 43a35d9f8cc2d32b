// Which WITH items and views fold into the SELECT that reads them.
#include <gtest/gtest.h>

#include "select_fixture.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/select/query_entry.hpp"

namespace dz::sql::testing {
namespace {

SelectQuery parse_query(const std::string& sql) {
  auto st = parse_sql(sql, false);
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().display());
  return std::get<SelectQuery>(st->v);
}

TEST(Inlining, SingleWithItemShapes) {
  struct Case {
    const char* sql;
    bool merged;
  } cases[] = {
      {"WITH c AS (SELECT a, b FROM t WHERE a > 1) SELECT b FROM c WHERE b < 5", true},
      {"WITH c AS (SELECT * FROM t) SELECT count(*) FROM c", true},
      {"WITH c AS (SELECT a FROM t) SELECT * FROM c", true},
      {"WITH c AS (SELECT a FROM t) SELECT x.a FROM c AS x", true},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM C", true},
      {"WITH c AS (SELECT a FROM t) SELECT b FROM c", false},
      {"WITH c AS (SELECT a AS z FROM t) SELECT z FROM c", false},
      {"WITH c AS (SELECT a + 1 FROM t) SELECT * FROM c", false},
      {"WITH c AS (SELECT a, a FROM t) SELECT * FROM c", false},
      {"WITH c AS (SELECT a FROM t WHERE t.a > 1) SELECT a FROM c", false},
      {"WITH c AS (SELECT DISTINCT a FROM t) SELECT a FROM c", false},
      {"WITH c AS (SELECT a FROM t LIMIT 3) SELECT a FROM c", false},
      {"WITH c AS (SELECT a FROM t), d AS (SELECT 1) SELECT a FROM c", false},
      {"WITH RECURSIVE c AS (SELECT a FROM t) SELECT a FROM c", false},
      {"WITH c(x) AS (SELECT a FROM t) SELECT x FROM c", false},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM t", false},
      {"WITH c AS (SELECT a FROM t WHERE a IN (SELECT 1)) SELECT a FROM c", false},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM c WHERE a IN (SELECT 1)", false},
  };
  for (const Case& c : cases) {
    const SelectQuery q = parse_query(c.sql);
    EXPECT_EQ(try_inline_cte(q).has_value(), c.merged) << c.sql;
  }
}

TEST(Inlining, MergedStatementKeepsTheItemsConditionFirst) {
  const SelectQuery q = parse_query("WITH c AS (SELECT a, b FROM t WHERE a > 1) SELECT b FROM c WHERE b < 5");
  const auto merged = try_inline_cte(q);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->from, "t");
  EXPECT_EQ(merged->from_alias, std::optional<std::string>("c"));
  const auto* and_op = (*merged->where_clause)->as<expr::BinaryOp>();
  ASSERT_NE(and_op, nullptr);
  EXPECT_EQ(and_op->op, BinaryOperator::And);
  EXPECT_NE(and_op->left->as<expr::BinaryOp>(), nullptr);
  EXPECT_EQ(and_op->left->as<expr::BinaryOp>()->op, BinaryOperator::Gt);
}

TEST(Inlining, ViewsOverOneTable) {
  SelectFixture db;
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  const ViewDef star{"vs", "SELECT * FROM t WHERE a > 1", {}};
  const ViewDef narrow{"vn", "SELECT a FROM t", {}};
  const ViewDef aliased{"va", "SELECT * FROM t", {"k"}};
  const ViewDef over_view{"vv", "SELECT * FROM vs", {}};
  const SelectQuery outer = parse_query("SELECT a FROM v WHERE a < 5");
  const SelectStmt& stmt = *std::get<Box<SelectStmt>>(outer.body.v);
  const CteMap none;
  auto merged = try_inline_view(stmt, db.schema(), star, none);
  ASSERT_TRUE(merged && *merged);
  EXPECT_EQ((*merged)->from, "t");
  EXPECT_EQ((*merged)->from_alias, std::optional<std::string>("v"));
  for (const ViewDef* v : {&narrow, &aliased, &over_view}) {
    auto r = try_inline_view(stmt, db.schema(), *v, none);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << v->name;
  }
  CteMap shadowing;
  shadowing.insert("T", make_shared_rows({"a"}, {}, {}));
  auto shadowed = try_inline_view(stmt, db.schema(), star, shadowing);
  ASSERT_TRUE(shadowed);
  EXPECT_FALSE(*shadowed);
}

}  // namespace
}  // namespace dz::sql::testing
