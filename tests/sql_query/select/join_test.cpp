// Joins of every kind, IN/EXISTS/scalar subqueries (uncorrelated and read
// per row), LATERAL items and the refusals around them, over small tables
// whose NULLs and duplicates decide the outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "select_fixture.hpp"

namespace dz::sql::select_test {
namespace {

using Strings = std::vector<std::string>;

struct Case {
  const char* sql;
  Strings rows;
};

class Joins : public ::testing::Test {
 protected:
  void SetUp() override {
    db.create_table("CREATE TABLE a (id INTEGER PRIMARY KEY, x INTEGER)", {{I(1), I(10)}, {I(2), N()}, {I(3), I(20)}});
    db.create_table("CREATE TABLE b (id INTEGER PRIMARY KEY, y INTEGER)",
                    {{I(1), I(10)}, {I(2), I(10)}, {I(3), N()}, {I(4), I(30)}});
    db.create_table("CREATE TABLE u (id INTEGER PRIMARY KEY, c INTEGER)", {{I(1), I(1)}, {I(2), N()}, {I(3), I(1)}});
    db.create_table("CREATE TABLE e (id INTEGER PRIMARY KEY, c INTEGER)");
    db.create_table("CREATE TABLE w (c INTEGER PRIMARY KEY)", {{I(1)}});
  }
  void check(const Case& c) { EXPECT_EQ(render(db.rows(c.sql)), c.rows) << c.sql; }
  SelectFixture db;
};

TEST_F(Joins, KindsKeepOrderAndFillNulls) {
  const Case cases[] = {
      {"SELECT a.id, b.id FROM a JOIN b ON a.x = b.y", {"1|1", "1|2"}},
      {"SELECT a.id, b.id FROM a INNER JOIN b ON b.y = a.x", {"1|1", "1|2"}},
      {"SELECT a.id, b.id FROM a LEFT JOIN b ON a.x = b.y", {"1|1", "1|2", "2|NULL", "3|NULL"}},
      {"SELECT a.id, b.id FROM a RIGHT JOIN b ON a.x = b.y", {"1|1", "1|2", "NULL|3", "NULL|4"}},
      {"SELECT a.id, b.id FROM a FULL JOIN b ON a.x = b.y", {"1|1", "1|2", "2|NULL", "3|NULL", "NULL|3", "NULL|4"}},
      {"SELECT count(*) FROM a JOIN b ON 'no'", {"12"}},
      {"SELECT count(*) FROM a JOIN b ON 0", {"0"}},
      {"SELECT count(*) FROM a JOIN b ON a.x = b.y OR a.id = b.id", {"4"}},
      {"SELECT count(*) FROM a CROSS JOIN b", {"12"}},
      {"SELECT count(*) FROM a, b, u", {"36"}},
      {"SELECT a.id, b.id FROM a LEFT JOIN b ON a.x = b.y AND b.id > 1", {"1|2", "2|NULL", "3|NULL"}},
      {"SELECT a.id, b.id FROM a FULL JOIN b ON a.x = b.y AND b.id = 9",
       {"1|NULL", "2|NULL", "3|NULL", "NULL|1", "NULL|2", "NULL|3", "NULL|4"}},
      {"SELECT * FROM a JOIN b ON a.id = b.id WHERE b.y IS NULL", {"3|20|3|NULL"}},
      {"SELECT x.id, y.id FROM a AS x JOIN a AS y ON x.x < y.x", {"1|3"}},
      {"SELECT p.id, q.id FROM a AS p JOIN b AS a ON p.id = a.id JOIN u AS q ON q.id = a.id ORDER BY 1",
       {"1|1", "2|2", "3|3"}},
      {"SELECT a.id, e.id FROM a LEFT JOIN e ON a.id = e.id", {"1|NULL", "2|NULL", "3|NULL"}},
      {"SELECT b.y, count(*) FROM a JOIN b ON a.x = b.y GROUP BY b.y", {"10|2"}},
      {"SELECT d.v, a.id FROM (SELECT 10 AS v) AS d JOIN a ON a.x = d.v", {"10|1"}},
      {"WITH w AS (SELECT 20 AS v) SELECT a.id FROM w JOIN a ON a.x = w.v", {"3"}},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(Joins, KeysMatchAcrossKinds) {
  db.create_table("CREATE TABLE m (id INTEGER PRIMARY KEY, d DATE, n REAL, s TEXT COLLATE NOCASE, i INTERVAL)",
                  {{I(1), N(), R(5.0), T("Ann"), N()}});
  db.create_table("CREATE TABLE k (id INTEGER PRIMARY KEY, t TEXT, n INTEGER, s TEXT)",
                  {{I(1), T("2024-01-31"), I(5), T("ANN")}, {I(2), T("x"), I(6), T("x")}});
  const Case cases[] = {
      {"SELECT count(*) FROM (SELECT DATE '2024-01-31' AS d) AS m2 JOIN k ON m2.d = k.t", {"1"}},
      {"SELECT k.id FROM m JOIN k ON m.n = k.n", {"1"}},
      {"SELECT k.id FROM m JOIN k ON m.s = k.s", {"1"}},
      {"SELECT k.id FROM k JOIN m ON k.s = m.s", {}},
      {"SELECT count(*) FROM (SELECT INTERVAL '1 month' AS i) AS p JOIN (SELECT INTERVAL '30 days' AS i) AS q "
       "ON p.i = q.i",
       {"1"}},
      {"SELECT p.v FROM (SELECT 1 AS v UNION ALL SELECT 2) AS p JOIN "
       "(SELECT DATE '2024-01-31' AS w UNION ALL SELECT '2' UNION ALL SELECT 2.0) AS q ON p.v = q.w",
       {"2"}},
      {"SELECT q.w FROM (SELECT DATE '2024-01-31' AS v) AS p JOIN "
       "(SELECT '2024-01-31' AS w UNION ALL SELECT DATE '2024-01-31') AS q ON p.v = q.w",
       {"2024-01-31", "2024-01-31"}},
      {"SELECT count(*) FROM (SELECT 1 AS v UNION ALL SELECT 2) AS p JOIN "
       "(SELECT 1 AS w UNION ALL SELECT 2.0 UNION ALL SELECT 3) AS q ON p.v = q.w",
       {"2"}},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(Joins, SubqueriesWithNullsAndShapes) {
  const Case cases[] = {
      {"SELECT 1 IN (SELECT c FROM u), 2 IN (SELECT c FROM u), 2 NOT IN (SELECT c FROM u)", {"TRUE|NULL|NULL"}},
      {"SELECT NULL IN (SELECT c FROM e), NULL NOT IN (SELECT c FROM e)", {"FALSE|TRUE"}},
      {"SELECT EXISTS (SELECT c, c FROM u), NOT EXISTS (SELECT 1 FROM e)", {"TRUE|TRUE"}},
      {"SELECT (SELECT c FROM e), (SELECT max(c) FROM u)", {"NULL|1"}},
      {"SELECT 1 = ANY (SELECT c FROM u), 2 > ALL (SELECT c FROM u WHERE c IS NOT NULL)", {"TRUE|TRUE"}},
      {"SELECT id FROM a WHERE x IN (SELECT y FROM b)", {"1"}},
      {"SELECT id FROM a WHERE x NOT IN (SELECT y FROM b WHERE y IS NOT NULL)", {"3"}},
      {"SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.y = a.x)", {"1"}},
      {"SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.y = a.x)", {"2", "3"}},
      {"SELECT id, (SELECT count(*) FROM b WHERE b.y = a.x) FROM a", {"1|2", "2|0", "3|0"}},
      {"SELECT (SELECT v / 2) FROM (SELECT 1 AS v UNION ALL SELECT 1.0) AS d", {"0", "0.5"}},
      {"SELECT CAST((SELECT v) AS TEXT) FROM (SELECT INTERVAL '1 month' AS v UNION ALL SELECT INTERVAL '30 days') "
       "AS d",
       {"1 mon", "30 days"}},
      {"SELECT a.id FROM a JOIN b ON a.id = b.id WHERE b.y IN (SELECT c * 10 FROM u)", {"1", "2"}},
      {"SELECT a.id FROM a JOIN b ON a.id = b.id AND b.y IN (SELECT c * 10 FROM u)", {"1", "2"}},
      {"SELECT id FROM a WHERE x < (SELECT min(y) FROM b WHERE b.id > a.id)", {"3"}},
      // Volatile correlated subqueries are re-run per row and memoised per row.
      {"SELECT count(*) FROM a WHERE (SELECT random() * 0 + a.id) > 0", {"3"}},
      {"SELECT id, (SELECT y FROM b WHERE random() IS NOT NULL AND b.id = a.id) FROM a ORDER BY 2, 1",
       {"3|NULL", "1|10", "2|10"}},
  };
  for (const Case& c : cases) check(c);
  struct ErrorCase {
    const char* sql;
    const char* error;
  } errors[] = {
      {"SELECT (SELECT c FROM u) FROM e", "scalar subquery returned more than one row"},
      {"SELECT (SELECT c, c FROM u WHERE FALSE)", "subquery must return exactly one column"},
      {"SELECT 1 IN (SELECT c, c FROM e)", "subquery must return exactly one column"},
      {"SELECT a.id FROM a JOIN b ON a.id = b.id WHERE EXISTS (SELECT 1 FROM w WHERE w.c = id)",
       "column 'id' is ambiguous"},
      {"SELECT 1 FROM a JOIN b ON EXISTS (SELECT 1 FROM u WHERE u.c = a.x)",
       "unsupported: a subquery in a JOIN condition that reads a joined row"},
      {"SELECT * FROM LATERAL (SELECT 1 AS c) AS x", "unsupported: LATERAL is not allowed as the first FROM item"},
      {"SELECT a.id FROM a JOIN nothere ON TRUE", "table 'nothere' not found"},
  };
  for (const ErrorCase& c : errors) EXPECT_EQ(db.error(c.sql), c.error) << c.sql;
}

TEST_F(Joins, NamesBindToTheNearestSource) {
  db.create_view("vu", "SELECT c AS vc FROM u");
  const Case cases[] = {
      // Inside the subquery `c` is u's own column; `x` can only be the outer a.x.
      {"SELECT a.id FROM a WHERE EXISTS (SELECT 1 FROM u WHERE c * 10 = x)", {"1"}},
      // `a` names the joined b inside this FROM list; the outer a is shadowed.
      {"SELECT x.id, a.y FROM a AS x JOIN b AS a ON x.id = a.id", {"1|10", "2|10", "3|NULL"}},
      // A WITH item named like a table hides it, in subqueries too.
      {"WITH b AS (SELECT 20 AS y) SELECT a.id FROM a WHERE x IN (SELECT y FROM b)", {"3"}},
      {"WITH w AS (SELECT 10 AS y) SELECT a.id FROM a WHERE EXISTS (SELECT 1 FROM w WHERE w.y = a.x)", {"1"}},
      // A view's columns come from its own text.
      {"SELECT a.id FROM a WHERE EXISTS (SELECT 1 FROM vu WHERE vc = a.id)", {"1"}},
      // A plain derived table in the subquery sees the outer row but not its siblings.
      {"SELECT a.id FROM a WHERE EXISTS (SELECT 1 FROM u, (SELECT a.x AS z) AS d WHERE d.z = 10 AND u.id = a.id)",
       {"1"}},
      {"SELECT a.id, (SELECT count(*) FROM b WHERE b.y = a.x) AS n FROM a ORDER BY n DESC, a.id", {"1|2", "2|0", "3|0"}},
  };
  for (const Case& c : cases) check(c);
  EXPECT_EQ(db.error("SELECT 1 FROM a WHERE EXISTS (SELECT 1 FROM u, (SELECT u.c AS z) AS d)"),
            "column 'u.c' not found");
}

TEST_F(Joins, CorrelatedOverOneTable) {
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, parent INTEGER, k INTEGER, a INTEGER, v INTEGER)",
                  {{I(1), N(), I(1), I(5), I(5)},
                   {I(2), I(1), I(1), N(), I(6)},
                   {I(3), I(1), I(2), I(7), N()},
                   {I(4), I(2), I(2), I(8), I(9)},
                   {I(5), I(9), I(3), I(4), I(4)},
                   {I(6), I(9), N(), I(1), I(1)}});
  const Case cases[] = {
      {"SELECT id, (SELECT COUNT(*) FROM t AS c WHERE c.parent = t.id) FROM t",
       {"1|2", "2|1", "3|0", "4|0", "5|0", "6|0"}},
      // key 1 holds 5, 6: id 1 (a 5) is in; id 2 (a NULL) is dropped. key 2 holds NULL, 9: 7 and 8 are
      // unknown. key 3 holds 4. NULL key: no inner rows.
      {"SELECT id FROM t WHERE t.a NOT IN (SELECT v FROM t AS t2 WHERE t2.k = t.k)", {"6"}},
      {"SELECT id FROM t WHERE t.a IN (SELECT v FROM t AS t2 WHERE t2.k = t.k)", {"1", "5"}},
      {"SELECT id FROM t WHERE NOT EXISTS (SELECT 1 FROM t AS t2 WHERE t2.k = t.k AND t2.id <> t.id)", {"5", "6"}},
      {"SELECT id FROM t WHERE v = (SELECT max(v) FROM t AS t2 WHERE t2.k = t.k)", {"2", "4", "5"}},
  };
  for (const Case& c : cases) check(c);
  // Named as the same item is when its subquery reads no outer row.
  EXPECT_EQ(db.query("SELECT id, (SELECT COUNT(*) FROM t AS c WHERE c.parent = t.id) FROM t")->columns,
            db.query("SELECT id, (SELECT COUNT(*) FROM t AS c WHERE c.parent = 1) FROM t")->columns);
  EXPECT_EQ(db.error("SELECT id FROM t WHERE t.v = (SELECT v FROM t AS t2 WHERE t2.k = t.k)"),
            "scalar subquery returned more than one row");
  EXPECT_EQ(render(db.rows("SELECT id FROM t WHERE t.k = 3 AND t.v = (SELECT v FROM t AS t2 WHERE t2.k = t.k)")),
            Strings({"5"}));
}

TEST_F(Joins, LateralPerLeftRow) {
  db.create_table("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER)", {{I(1), I(1)}, {I(2), I(2)}, {I(3), N()}});
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)",
                  {{I(1), I(1), I(5)}, {I(2), I(1), I(7)}, {I(3), I(1), I(6)}, {I(4), I(2), I(1)}});
  db.create_table("CREATE TABLE none (id INTEGER PRIMARY KEY, k INTEGER)");
  const Case cases[] = {
      {"SELECT o.id, x.id FROM o, LATERAL (SELECT t.id FROM t WHERE t.k = o.k ORDER BY t.v DESC LIMIT 2) AS x",
       {"1|2", "1|3", "2|4"}},
      {"SELECT o.id, x.id FROM o, LATERAL (SELECT t.id FROM t WHERE t.k = o.k ORDER BY t.v DESC LIMIT 2 OFFSET 1) "
       "AS x",
       {"1|3", "1|1"}},
      {"SELECT o.id, x.id FROM o LEFT JOIN LATERAL (SELECT t.id FROM t WHERE t.k = o.k LIMIT 0) AS x ON TRUE",
       {"1|NULL", "2|NULL", "3|NULL"}},
      {"SELECT o.id, x.n FROM o JOIN LATERAL (SELECT count(*) AS n FROM t WHERE t.k = o.k) AS x ON x.n > 0",
       {"1|3", "2|1"}},
      {"SELECT o.id, x.c FROM o CROSS JOIN LATERAL (SELECT 5 AS c) AS x", {"1|5", "2|5", "3|5"}},
  };
  for (const Case& c : cases) check(c);
  auto r = db.query("SELECT x.v FROM none AS o, LATERAL (SELECT t.v FROM t WHERE t.k > o.k) AS x");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->columns, Strings({"x.v"}));
  EXPECT_TRUE(r->rows.empty());
  EXPECT_EQ(db.error("SELECT * FROM o, LATERAL (SELECT 1 AS c) AS x, LATERAL (SELECT 2 AS d) AS y WHERE FALSE"), "");
}

TEST_F(Joins, CancelStopsJoinsAndSubqueries) {
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({I(i), I(i % 7)});
  db.create_table("CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER)", rows);
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  for (const char* sql : {"SELECT count(*) FROM big AS p, big AS q",
                          "SELECT count(*) FROM big WHERE EXISTS (SELECT 1 FROM big AS q WHERE q.id = big.k)",
                          "SELECT count(*) FROM big AS p, LATERAL (SELECT p.k AS z) AS x"}) {
    auto r = db.query(sql, &flag);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_EQ(r.error().display(), "storage error: the operation was cancelled") << sql;
  }
}

TEST_F(Joins, CancelArrivesDuringANestedLoop) {
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({I(i), I(i % 7)});
  db.create_table("CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER)", rows);
  CancelFlag flag = CancelFlag::make();
  // No pair passes, so the loop runs all 9M pairs unless the flag stops it.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flag.cancel();
  });
  auto r = db.query("SELECT count(*) FROM big AS p JOIN big AS q ON p.id + q.id < 0", &flag);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace dz::sql::select_test
