// The restriction walks as index keys, partial-index predicates, generated
// columns and CHECK constraints apply them.
#include <gtest/gtest.h>

#include <string>

#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/convert/parse_sql.hpp"

namespace dz::sql {
namespace {

// "ok" or the display text of the refusal.
std::string outcome(const std::string& sql) {
  auto r = parse_sql(sql, false);
  return r ? "ok" : r.error().display();
}

TEST(Restrictions, IndexKeysMustBeDeterministic) {
  const std::string volatile_in = "unsupported: volatile function ";
  const std::string tz = "unsupported: session-time-zone-dependent JSON path evaluation not allowed in index expression";
  const std::pair<const char*, std::string> cases[] = {
      {"now()", volatile_in + "NOW() not allowed in index expression"},
      {"random()", volatile_in + "RANDOM() not allowed in index expression"},
      {"date('now')", volatile_in + "DATE() not allowed in index expression"},
      {"date(' NOW ')", volatile_in + "DATE() not allowed in index expression"},
      {"datetime()", volatile_in + "DATETIME() not allowed in index expression"},
      {"age(a)", volatile_in + "AGE() not allowed in index expression"},
      {"age(a, b)", "ok"},
      {"date('2024-01-01')", "ok"},
      {"jsonb_path_exists(doc, p)", tz},
      {"jsonb_path_exists(doc)", tz},
      {"jsonb_path_exists(doc, '$$ no path')", tz},
      {"jsonb_path_exists_tz(doc, '$.a')", tz},
      {"jsonb_path_exists(doc, '$.a')", "ok"},
      {"jsonb_path_query(doc, p)", "ok"},
      {"doc @?_tz '$.a'", tz},
      {"doc @? p", tz},
      {"doc @? CAST('$.a' AS TEXT)", "ok"},
      {"upper(a) || 'x'", "ok"},
  };
  for (const auto& [key, expected] : cases)
    EXPECT_EQ(outcome("CREATE INDEX i ON t ((" + std::string(key) + "))"), expected) << key;
}

TEST(Restrictions, PartialIndexPredicates) {
  const std::string prefix = "unsupported: partial index predicate cannot contain ";
  const std::pair<const char*, std::string> cases[] = {
      {"t.a > 0", prefix + "cross-table references"},
      {"a > $1", prefix + "bound parameters"},
      {"a IN (SELECT 1)", prefix + "subqueries"},
      {"a = ANY (SELECT 1)", prefix + "subqueries"},
      {"a = ANY (ARRAY[1, 2])", "ok"},
      {"count(*) > 0", prefix + "aggregates"},
      {"sum(a) > 0", prefix + "aggregates"},
      {"json_object_agg(k, v) IS NULL", prefix + "aggregates"},
      {"json_object_agg(k) IS NULL", "ok"},
      {"max(a, b) > 0", "ok"},
      {"b > now()", prefix + "non-deterministic functions"},
      {"row_number() OVER () > 1", prefix + "window functions"},
      {"CASE WHEN a > 0 THEN (SELECT 1) END = 1", prefix + "subqueries"},
      {"tsv @@ to_tsquery('a')", "ok"},
      {"doc @@ p", prefix + "session-time-zone-dependent JSON path evaluation"},
      {"doc @@ '$.a == 1'", "ok"},
  };
  for (const auto& [pred, expected] : cases)
    EXPECT_EQ(outcome("CREATE INDEX i ON t (a) WHERE " + std::string(pred)), expected) << pred;
}

TEST(Restrictions, GeneratedColumnsAndChecks) {
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE TABLE t (a INT, b INT GENERATED ALWAYS AS (sum(x) OVER ()))",
       "unsupported: window functions are not allowed in GENERATED"},
      {"CREATE TABLE t (a INT, b INT GENERATED ALWAYS AS (1 + avg(a)))",
       "unsupported: aggregate functions are not allowed in GENERATED"},
      {"CREATE TABLE t (a INT, b INT GENERATED ALWAYS AS (pg_catalog.count(a)))",
       "unsupported: aggregate functions are not allowed in GENERATED"},
      {"CREATE TABLE t (a INT, b INT GENERATED ALWAYS AS (a IN (SELECT 1)))",
       "unsupported: subquery in GENERATED expression"},
      {"CREATE TABLE t (a INT, b INT GENERATED ALWAYS AS (CASE max(a) WHEN 1 THEN 0 END))", "ok"},
      {"CREATE TABLE t (a INT, b INT GENERATED ALWAYS AS (a) STORED PRIMARY KEY)",
       "unsupported: GENERATED column cannot be PRIMARY KEY"},
      {"CREATE TABLE t (a INT CHECK (EXISTS (SELECT 1)))", "unsupported: subquery in CHECK constraint"},
      {"CREATE TABLE t (a INT, CHECK (a = (SELECT max(b) FROM u)))", "unsupported: subquery in CHECK constraint"},
      {"CREATE TABLE t (a INT GENERATED ALWAYS AS IDENTITY)",
       "unsupported: identity columns not yet supported; use INTEGER PRIMARY KEY for autoincrement"},
      {"CREATE TABLE t (a INT UNIQUE NULLS NOT DISTINCT)", "unsupported: UNIQUE NULLS NOT DISTINCT"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(outcome(sql), expected) << sql;
}

TEST(Restrictions, SubqueriesAreFoundWhereverTheyNest) {
  auto first_expr = [](const std::string& text) {
    auto r = parse_sql("SELECT " + text, true);
    EXPECT_TRUE(r) << text;
    const auto& s = *std::get<Box<SelectStmt>>(std::get<SelectQuery>(r->v).body.v);
    return **s.columns.at(0).expr;
  };
  for (const char* text : {"a IN (SELECT b FROM t)", "EXISTS (SELECT 1)", "(SELECT max(b) FROM t)",
                           "a = ANY (SELECT b FROM t)", "CASE WHEN EXISTS (SELECT 1) THEN 1 END",
                           "coalesce(a, (SELECT 1))", "sum(a) OVER (ORDER BY (SELECT 1))",
                           "EXISTS (SELECT 1 FROM (SELECT 1 FROM u WHERE EXISTS (SELECT 2)) AS d)"})
    EXPECT_TRUE(expr_contains_subquery(first_expr(text))) << text;
  EXPECT_FALSE(expr_contains_subquery(first_expr("a = ANY (ARRAY[1, 2])")));
  EXPECT_TRUE(expr_contains_aggregate(first_expr("1 + count(*)"), false));
  EXPECT_FALSE(expr_contains_aggregate(first_expr("EXISTS (SELECT count(*) FROM t)"), false));
  EXPECT_FALSE(expr_contains_aggregate(first_expr("row_number() OVER ()"), false));
  EXPECT_TRUE(expr_contains_aggregate(first_expr("row_number() OVER ()"), true));
}

}  // namespace
}  // namespace dz::sql

namespace dz::sql {
namespace {

TEST(Restrictions, StatementWalksReachEveryPart) {
  auto statement = [](const char* sql) {
    auto r = parse_sql(sql, true);
    EXPECT_TRUE(r) << sql << ": " << r.error().display();
    return r ? std::move(*r) : Statement{};
  };
  const std::pair<const char*, bool> subqueries[] = {
      {"INSERT INTO t SELECT a FROM u WHERE a IN (SELECT b FROM v)", true},
      {"INSERT INTO t VALUES ((SELECT 1))", true},
      {"INSERT INTO t VALUES (1) ON CONFLICT (k) DO UPDATE SET v = 2", false},
      {"UPDATE t SET a = 1 WHERE EXISTS (SELECT 1)", true},
      {"EXPLAIN DELETE FROM t WHERE a = ANY (SELECT 1)", true},
      {"SELECT 1 UNION SELECT a FROM (SELECT 1 WHERE 1 IN (SELECT 2)) AS d", true},
      {"WITH c AS (SELECT 1) SELECT * FROM c", false},
      {"CREATE TABLE t (a INT)", false},
  };
  for (const auto& [sql, expected] : subqueries) EXPECT_EQ(statement_contains_subquery(statement(sql)), expected) << sql;
  EXPECT_EQ(find_forbidden_construct_in_statement(statement("SELECT a FROM t WHERE b = $1 AND t.c > 0")),
            "bound parameters");
  EXPECT_EQ(find_nondeterministic_call_in_statement(statement("UPDATE t SET a = random()")).function, "RANDOM");
  EXPECT_EQ(find_nondeterministic_call_in_statement(statement("SELECT a FROM t")).kind, Nondeterminism::Kind::None);
}

}  // namespace
}  // namespace dz::sql
