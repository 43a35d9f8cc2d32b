// Constructs the engine does not run are refused by name, in each
// converter's fixed check order whatever the order of the clauses.
#include <gtest/gtest.h>

#include <string>

#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/debug_render.hpp"

namespace dz::sql {
namespace {

struct Case {
  const char* sql;
  const char* error;
};

void expect_error(const Case& c) {
  auto r = parse_sql(c.sql, false);
  if (r) {
    ADD_FAILURE() << c.sql << "\n  converted to " << debug_string(*r) << "\n  expected " << c.error;
    return;
  }
  EXPECT_EQ(r.error().display(), c.error) << c.sql;
}

TEST(Refusals, NamedInFixedOrder) {
  const Case cases[] = {
      {"", "parse error: empty SQL"},
      {" ; -- nothing\n ;", "parse error: empty SQL"},
      {"SELECT 1; SELECT 2", "unsupported: multiple statements"},
      {"REINDEX (VERBOSE) t", "unsupported: REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name"},
      {"EXPLAIN (ANALYZE, ANALYZE) SELECT 1", "parse error: EXPLAIN option ANALYZE was specified more than once"},
      {"SELECT TOP 5 a INTO x FROM t", "unsupported: SELECT TOP"},
      {"SELECT * FROM t WITH (NOLOCK)", "unsupported: table hints"},
      {"(SELECT 1) UNION (SELECT 2)", "unsupported: unsupported set expression"},
      {"SELECT 1 ORDER BY 0", "invalid value: ORDER BY position 0 out of range"},
      {"SELECT 1 ORDER BY -2", "invalid value: ORDER BY position -2 out of range"},
      {"SELECT x + ANY (ARRAY[1])", "unsupported: ANY/ALL only supports comparison operators, got Add"},
      {"SELECT sum(x) OVER (GROUPS 1 PRECEDING)", "unsupported: GROUPS window frame"},
      {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 1",
       "parse error: ON DUPLICATE KEY UPDATE is MySQL-specific; use ON CONFLICT"},
      {"UPDATE t SET a = 1 FROM u LIMIT 1", "unsupported: UPDATE FROM"},
      {"UPDATE t AS x SET a = t.b", "column 't.b' not found"},
      {"SELECT t.a FROM t JOIN t ON true", "column 't.a' is ambiguous"},
      {"WITH a AS (SELECT 1), A AS (SELECT 2) SELECT 1", "duplicate CTE name: 'a'"},
      {"CREATE TABLE t (b INT GENERATED ALWAYS AS (random()))",
       "unsupported: volatile function RANDOM() not allowed in GENERATED expression"},
      {"CREATE INDEX i ON t USING hash (a)", "unsupported: index method HASH; supported: BTREE, GIN, FTS, ANN"},
      {"CREATE INDEX i ON t (a) WHERE t.a > 0 AND b = $1",
       "unsupported: partial index predicate cannot contain cross-table references"},
      {"CREATE INDEX i ON t (a) WHERE $1 = t.a",
       "unsupported: partial index predicate cannot contain bound parameters"},
      {"ALTER TABLE t ADD a INT, ADD b INT", "unsupported: ALTER TABLE with multiple operations"},
      {"CREATE TRIGGER tr AFTER INSERT ON t EXECUTE FUNCTION f()",
       "parse error: CREATE TRIGGER body must contain BEGIN ... END or one or more statements"},
      {"SET TIME ZONE 16", "invalid timezone: UTC offset +16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
      {"SET TIME ZONE 600000", "invalid timezone: 600000: numeric offset is out of range"},
  };
  for (const Case& c : cases) expect_error(c);
}

TEST(Refusals, Statements) {
  const Case cases[] = {
      {"ROLLBACK AND CHAIN", "unsupported: ROLLBACK AND CHAIN"},
      {"COMMIT AND CHAIN", "unsupported: COMMIT AND CHAIN"},
      {"DROP TABLE a, b", "unsupported: multi-table DROP"},
      {"DROP INDEX a, b", "unsupported: multi-index DROP"},
      {"TRUNCATE t CASCADE", "unsupported: TRUNCATE CASCADE"},
      {"SET timezone = 'UTC', 'Europe/Paris'", "parse error: SET TIMEZONE expects exactly one value"},
      {"SET search_path = x", "unsupported: statement type: SET search_path = x"},
      {"EXPLAIN VERBOSE (ANALYZE, ANALYZE) SELECT 1", "unsupported: EXPLAIN VERBOSE"},
      {"EXPLAIN (ANALYZE 2) SELECT 1", "parse error: EXPLAIN option ANALYZE expects a boolean, got 2"},
      {"EXPLAIN (ANALYZE 'on') SELECT 1", "parse error: EXPLAIN option ANALYZE expects a boolean, got 'on'"},
      {"EXPLAIN (COSTS) SELECT 1", "unsupported: EXPLAIN option COSTS"},
      {"INSERT INTO t DEFAULT VALUES", "parse error: INSERT requires VALUES or SELECT"},
      {"INSERT INTO t VALUES (1) ORDER BY 1 LIMIT 1", "unsupported: ORDER BY on INSERT VALUES"},
      {"INSERT OR REPLACE INTO t VALUES (1)", "unsupported: INSERT OR conflict policy"},
      {"REPLACE INTO t VALUES (1)", "unsupported: REPLACE INTO"},
      {"INSERT INTO t SET a = 1", "unsupported: INSERT SET assignments"},
      {"INSERT INTO t VALUES (1) RETURNING (SELECT 1)", "unsupported: subqueries in RETURNING"},
      {"INSERT INTO t AS a SELECT a.x FROM s", "column 'a.x' not found"},
      {"INSERT INTO t AS excluded VALUES (1) ON CONFLICT (k) DO UPDATE SET v = excluded.v",
       "column 'excluded.v' is ambiguous"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (k) DO UPDATE SET v = 1 RETURNING excluded.v",
       "column 'excluded.v' not found"},
      {"INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT s.c DO NOTHING",
       "parse error: qualified constraint names not supported"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (k) DO UPDATE SET (a, b) = (1, 2)",
       "unsupported: tuple assignment in ON CONFLICT"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (k) DO UPDATE SET v = (SELECT 1)",
       "unsupported: subqueries in ON CONFLICT"},
      {"INSERT INTO t AS a VALUES (1) ON CONFLICT (k) DO UPDATE SET v = (SELECT 1)",
       "unsupported: subqueries in RETURNING or ON CONFLICT expressions"},
      {"DELETE t1, t2 FROM t1 USING t2", "unsupported: multi-target DELETE"},
      {"DELETE FROM a, b", "unsupported: multi-table DELETE"},
      {"DELETE FROM t RETURNING (SELECT 1)", "unsupported: subqueries in RETURNING"},
      {"DELETE FROM t AS x RETURNING (SELECT 1)",
       "unsupported: subqueries in RETURNING or ON CONFLICT expressions"},
      {"UPDATE t SET (a, b) = (1, 2)", "unsupported: tuple assignment"},
      {"UPDATE t u SET v = 1 WHERE x.k = 1", "column 'x.k' not found"},
      {"UPDATE t SET a = 1 RETURNING t.*",
       "unsupported: RETURNING t.* \xE2\x80\x94 only old.* and new.* qualified wildcards allowed"},
      {"UPDATE t SET a = 1 RETURNING sum(a)", "unsupported: aggregate functions are not allowed in RETURNING"},
      {"UPDATE t u SET a = 1 WHERE EXISTS (SELECT * FROM x AS u JOIN y ON true)",
       "unsupported: joined wildcard projection whose source qualifier captures a DML target alias"},
      {"SELECT x.id FROM users u", "column 'x.id' not found"},
  };
  for (const Case& c : cases) expect_error(c);
}

TEST(Refusals, QueriesAndExpressions) {
  const Case cases[] = {
      {"SELECT DISTINCT ON (a) a FROM t", "unsupported: DISTINCT ON"},
      {"SELECT a FROM t GROUP BY a WITH ROLLUP", "unsupported: GROUP BY modifiers"},
      {"SELECT * FROM (SELECT 1)", "unsupported: derived table requires alias"},
      {"SELECT * FROM (SELECT 1) AS s(a)", "unsupported: table column aliases"},
      {"SELECT * FROM a JOIN b USING (k)", "unsupported: join constraint: USING (k)"},
      {"SELECT t.* FROM t", "unsupported: qualified wildcard (table.*)"},
      {"SELECT a FROM t ORDER BY +a", "unsupported: unary op: +"},
      {"SELECT a AS k, b AS K FROM t ORDER BY k", "column 'k' is ambiguous"},
      {"SELECT 1 FETCH FIRST 1 ROWS ONLY FOR UPDATE", "unsupported: FETCH"},
      {"WITH a AS MATERIALIZED (SELECT 1) SELECT 1", "unsupported: CTE materialization directive"},
      {"WITH a AS (WITH b AS (SELECT 1) SELECT * FROM b) SELECT 1", "unsupported: nested WITH in CTE body"},
      {"SELECT x IN (SELECT 1 UNION SELECT 2)", "unsupported: UNION/INTERSECT/EXCEPT in subqueries"},
      {"SELECT EXISTS (WITH c AS (SELECT 1) SELECT * FROM c)", "unsupported: CTEs in subqueries"},
      {"SELECT a ~ b", "unsupported: binary op: ~"},
      {"SELECT +5", "unsupported: unary op: +"},
      {"SELECT x IS TRUE", "unsupported: expression: x IS TRUE"},
      {"SELECT EXTRACT(NANOSECOND FROM t)", "invalid EXTRACT field: NANOSECOND"},
      {"SELECT upper(DISTINCT x)", "unsupported: DISTINCT on scalar expressions"},
      {"SELECT sum(DISTINCT x) OVER ()", "unsupported: DISTINCT window functions"},
      {"SELECT upper(x) FILTER (WHERE y)", "unsupported: FILTER on scalar functions"},
      {"SELECT sum(x) FILTER (WHERE count(*) > 1)", "unsupported: aggregate or window functions in FILTER"},
      {"SELECT lag(x) IGNORE NULLS OVER (ORDER BY t)", "unsupported: function NULL treatment"},
      {"SELECT string_agg(x, ',' ORDER BY x)", "unsupported: function argument ORDER BY"},
      {"SELECT nullif(a)", "parse error: NULLIF requires exactly two arguments"},
      {"SELECT coalesce()", "parse error: COALESCE requires at least one argument"},
      {"SELECT sum(*)", "unsupported: wildcard must be the sole argument of COUNT, got SUM"},
      {"SELECT count(t.*)", "unsupported: function arg type in COUNT"},
      {"SELECT a COLLATE \"C\"", "unsupported: collation 'C' not supported (BINARY/NOCASE/RTRIM only)"},
      {"SELECT CAST(a AS NUMERIC)", "unsupported: data type: NUMERIC"},
      {"SELECT CAST(a AS VECTOR(0))", "parse error: VECTOR dimension must be >= 1"},
      {"SELECT CAST(a AS VECTOR(65536))", "parse error: VECTOR dimension must be a positive integer, got '65536'"},
      {"SELECT CAST(a AS VECTOR(3, 4))", "parse error: VECTOR requires exactly one dimension argument"},
      {"SELECT $0", "parse error: placeholder index must be >= 1"},
      {"SELECT $x", "parse error: invalid placeholder index: $x"},
      {"SELECT E'a\\nb'", "unsupported: value type: E'a\\nb'"},
      {"SELECT X'ABC'", "invalid value: invalid hexadecimal literal: X'ABC'"},
      {"SELECT X'0g'", "invalid value: invalid hexadecimal literal: X'0g'"},
      {"SELECT INTERVAL '5' QUARTER", "invalid INTERVAL literal: unsupported leading field: QUARTER"},
      {"SELECT INTERVAL $1", "invalid INTERVAL literal: unsupported inner value: $1"},
  };
  for (const Case& c : cases) expect_error(c);
}

// The mends: each construct that would give a wrong result or lose
// something is refused instead.
TEST(Refusals, WrongResultsRefusedNotGuessed) {
  const Case cases[] = {
      {"SELECT TRY_CAST(a AS INT)", "unsupported: expression: TRY_CAST(a AS INT)"},
      {"SELECT CAST(a AS TEXT FORMAT 'x')", "unsupported: expression: CAST(a AS TEXT FORMAT 'x')"},
      {"SELECT CEIL(x TO DAY)", "unsupported: expression: CEIL(x TO DAY)"},
      {"SELECT FLOOR(x, 2)", "unsupported: expression: FLOOR(x, 2)"},
      {"SELECT a LIKE ANY (ARRAY['a', 'b'])", "unsupported: expression: a LIKE ANY (ARRAY['a', 'b'])"},
      {"CREATE TABLE t (a INT, b TEXT, UNIQUE (a, lower(b)))",
       "unsupported: UNIQUE entry must be a column name, got: lower(b)"},
      {"CREATE TABLE t (a INT, PRIMARY KEY (t.a))", "unsupported: PRIMARY KEY entry must be a column name, got: t.a"},
      {"CREATE TABLE t (a INT CHECK (a > 0) CHECK (a < 10))", "unsupported: multiple CHECK constraints on one column"},
      {"CREATE TABLE t (a INT REFERENCES p (x) REFERENCES q (y))",
       "unsupported: multiple REFERENCES clauses on one column"},
      {"CREATE TABLE t AS SELECT 1", "unsupported: CREATE TABLE AS"},
      {"CREATE TABLE t (a INT, LIKE u)", "unsupported: CREATE TABLE LIKE"},
      {"CREATE TEMP MATERIALIZED VIEW m AS SELECT 1", "unsupported: TEMPORARY views"},
      {"UPDATE t SET a = 1 RETURNING (a).*", "unsupported: expression.* in RETURNING"},
      {"CREATE INDEX i ON t ((SELECT 1))", "unsupported: index expression cannot contain subqueries"},
      {"CREATE INDEX i ON t (sum(a))", "unsupported: index expression cannot contain aggregates"},
      {"CREATE INDEX i ON t ((a + $1))", "unsupported: index expression cannot contain bound parameters"},
      {"CREATE INDEX i ON t ((now()))", "unsupported: volatile function NOW() not allowed in index expression"},
      {"CREATE TEMPORARY VIEW v AS SELECT 1", "unsupported: TEMPORARY views"},
      {"ALTER TABLE t ADD COLUMN c INT UNIQUE", "unsupported: UNIQUE in ALTER TABLE ADD COLUMN"},
  };
  for (const Case& c : cases) expect_error(c);
}

}  // namespace
}  // namespace dz::sql
