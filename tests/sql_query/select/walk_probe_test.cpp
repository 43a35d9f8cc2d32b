// EXISTS and IN over a table's own rows probed during the walk of that
// table: the NULL rules of IN and NOT IN by hand, and on random tables with
// mixed key kinds, NOCASE text and DATE/TEXT pairs the rows (in order) of
// the keyed road and of the per-row road.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <random>

#include "select_fixture.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql::select_test {
namespace {

using Strings = std::vector<std::string>;

struct RoadsOn {
  ~RoadsOn() {
    select_road_switches().walk_probes = true;
    select_road_switches().scalar_lookups = true;
    select_road_switches().keyed_subqueries = true;
    select_road_switches().subquery_key_cache = true;
  }
};

TEST(WalkProbes, InAndNotInFollowTheNullRules) {
  SelectFixture db;
  // k 1: values {10, 20}; k 2: {10, NULL}; k 3: row 6 alone, whose NULL v
  // leaves NOT IN NULL; k NULL: no group ever, so NOT IN holds.
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, a INTEGER, v INTEGER)",
                  {{I(1), I(1), I(10), I(10)},
                   {I(2), I(1), N(), I(20)},
                   {I(3), I(2), I(10), I(10)},
                   {I(4), I(2), I(30), N()},
                   {I(5), N(), I(10), I(10)},
                   {I(6), I(3), I(10), N()},
                   {I(7), I(4), I(99), I(5)}});
  struct Case {
    const char* sql;
    Strings ids;
  };
  const Case cases[] = {
      {"SELECT id FROM t WHERE a IN (SELECT v FROM t AS t2 WHERE t2.k = t.k)", {"1", "3"}},
      {"SELECT id FROM t WHERE a NOT IN (SELECT v FROM t AS t2 WHERE t2.k = t.k)", {"5", "7"}},
      {"SELECT id FROM t WHERE a NOT IN (SELECT v FROM t AS t2 WHERE t2.k = t.k AND t2.id <> 7)", {"5", "7"}},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM t AS t2 WHERE t2.k = t.k AND t2.id <> t.id)",
       {"1", "2", "3", "4"}},
      {"SELECT id FROM t WHERE EXISTS (SELECT * FROM t AS t2 WHERE t2.k = t.k AND t2.v > 10)", {"1", "2"}},
      {"SELECT id FROM t WHERE NOT EXISTS (SELECT 1 FROM t AS t2 WHERE t2.a = t.v)", {"2", "4", "6", "7"}},
      {"SELECT id FROM t WHERE NOT EXISTS (SELECT 1 FROM t AS t2 WHERE t2.k = t.k AND t2.v = 10) "
       "AND a NOT IN (SELECT v FROM t AS t2 WHERE t.k = t2.k AND t2.v IS NOT NULL) AND id > 1",
       {"5", "6", "7"}},
      {"SELECT id FROM t WHERE a IN (SELECT t2.v FROM t AS t2 WHERE t2.k = t.k) "
       "AND id IN (SELECT id FROM t AS t3 WHERE t3.k = t.k) AND v + 0 > 5",
       {"1", "3"}},
  };
  for (const Case& c : cases) {
    Strings got;
    for (const Row& r : db.rows(c.sql)) got.push_back(render(r));
    EXPECT_EQ(got, c.ids) << c.sql;
  }
}

TEST(WalkProbes, ScalarAggregatesOverTheTableGiveTheirEmptyValueAndKeepTheirNames) {
  SelectFixture db;
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, parent INTEGER, v INTEGER)",
                  {{I(1), N(), I(5)}, {I(2), I(1), I(7)}, {I(3), I(1), N()}, {I(4), I(2), I(1)}});
  const char* sql =
      "SELECT id, (SELECT COUNT(*) FROM t AS c WHERE c.parent = t.id), "
      "(SELECT sum(v) FROM t AS c WHERE c.parent = t.id) AS s FROM t";
  RoadsOn restore;
  select_road_switches().scalar_lookups = false;
  auto per_row = db.query(sql);
  select_road_switches().scalar_lookups = true;
  auto r = db.query(sql);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(per_row.has_value()) << per_row.error().display();
  EXPECT_EQ(r->columns, per_row->columns);
  EXPECT_EQ(r->columns.back(), "s");
  EXPECT_EQ(render(r->rows), (Strings{"1|2|7", "2|1|1", "3|0|NULL", "4|0|NULL"}));
}

TEST(WalkProbes, ACancelledStatementReadsNothing) {
  SelectFixture db;
  std::vector<Row> rows;
  for (int i = 0; i < 2000; ++i) rows.push_back({I(i), I(i % 13)});
  db.create_table("CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER)", rows);
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  auto r = db.query("SELECT count(*) FROM big WHERE EXISTS (SELECT 1 FROM big AS b WHERE b.id = big.k)", &flag);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "storage error: the operation was cancelled");
}

Value maybe_null(std::mt19937& rng, Value v) { return rng() % 6 == 0 ? N() : std::move(v); }

TEST(WalkProbes, GiveTheRowsOfTheKeyedAndPerRowRoads) {
  RoadsOn restore;
  const uint32_t seed =
      std::getenv("DZ_SEED") ? static_cast<uint32_t>(std::stoul(std::getenv("DZ_SEED"))) : 20261215u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const char* queries[] = {
      "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM t AS c WHERE c.p = t.id)",
      "SELECT id, v FROM t WHERE NOT EXISTS (SELECT c.id FROM t AS c WHERE c.p = t.id AND c.v > 1)",
      "SELECT * FROM t WHERE k IN (SELECT j FROM t AS c WHERE c.v = t.v)",
      "SELECT id FROM t WHERE v NOT IN (SELECT v FROM t AS c WHERE c.k = t.k AND c.id <> 3)",
      "SELECT id FROM t AS o WHERE o.s IN (SELECT s FROM t WHERE t.v = o.v) AND o.id > 2",
      "SELECT id FROM t WHERE s NOT IN (SELECT c.s FROM t AS c WHERE c.s = t.s)",
      "SELECT id FROM t WHERE d IN (SELECT ds FROM t AS c WHERE c.k = t.j)",
      "SELECT id FROM t WHERE ds NOT IN (SELECT d FROM t AS c WHERE t.v = c.v) OR v = 2",
      "SELECT id FROM t WHERE ds NOT IN (SELECT d FROM t AS c WHERE t.v = c.v)",
      "SELECT id FROM t WHERE j NOT IN (SELECT c.v FROM t AS c WHERE c.s = t.s)",
      "SELECT id, (SELECT count(*) FROM t AS c WHERE c.p = t.id) FROM t "
      "WHERE EXISTS (SELECT 1 FROM t AS c WHERE c.k = t.k AND c.j = t.j) AND v IN (SELECT v FROM t AS c WHERE c.p = t.p)",
      "SELECT v, count(*) FROM t WHERE NOT EXISTS (SELECT 1 FROM t AS c WHERE t.s = c.s AND c.d = t.ds) GROUP BY v "
      "ORDER BY v",
      "SELECT id FROM t WHERE k NOT IN (SELECT k FROM t AS c WHERE c.k = t.j) AND EXISTS (SELECT 1 FROM t AS c "
      "WHERE c.s = t.s) ORDER BY v DESC, id LIMIT 5",
      "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM t AS c WHERE c.k = t.k AND c.id > t.id)",
      "SELECT id, (SELECT count(*) FROM t AS c WHERE c.p = t.id), (SELECT sum(c.j) FROM t AS c WHERE c.k = t.j) FROM t",
      "SELECT *, (SELECT max(c.ds) FROM t AS c WHERE c.s = t.s AND c.v > 0) AS m FROM t WHERE v <> 1 ORDER BY m, id",
      "SELECT id, (SELECT count(c.d) + min(c.id) FROM t AS c WHERE c.ds = t.d) FROM t "
      "WHERE EXISTS (SELECT 1 FROM t AS c WHERE c.p = t.id) LIMIT 7",
      "SELECT id, (SELECT avg(c.v) FROM t AS c WHERE t.k = c.k AND c.s = t.s) FROM t WHERE id IN "
      "(SELECT p FROM t AS c WHERE c.v = t.v)",
      "SELECT id, (SELECT count(*) FROM t AS c WHERE c.p = t.id), (SELECT c.id FROM t AS c WHERE c.id = t.p) FROM t",
  };
  size_t answered = 0;
  for (int round = 0; round < 8; ++round) {
    SelectFixture db;
    std::vector<Row> rows;
    const int n = static_cast<int>(rng() % 60);
    const char* days[] = {"2024-01-31", "2024-02-01", "2024-2-1", "x"};
    for (int i = 1; i <= n; ++i) {
      Value k = maybe_null(rng, I(static_cast<int64_t>(rng() % 5)));
      rows.push_back({I(i), maybe_null(rng, I(static_cast<int64_t>(rng() % (n + 1)))), std::move(k),
                      maybe_null(rng, R(static_cast<double>(rng() % 8) / 2.0)),
                      maybe_null(rng, I(static_cast<int64_t>(rng() % 4))),
                      maybe_null(rng, T(std::vector<const char*>{"x", "X", "y", "x "}[rng() % 4])),
                      maybe_null(rng, Value::date(19753 + static_cast<int32_t>(rng() % 2))),
                      maybe_null(rng, T(days[rng() % 4]))});
    }
    // Every other round a DEFAULT makes entries decode through the plan.
    db.create_table(std::string("CREATE TABLE t (id INTEGER PRIMARY KEY, p INTEGER, k INTEGER, j REAL, v INTEGER") +
                        (round % 2 ? " DEFAULT 7" : "") + ", s TEXT COLLATE NOCASE, d DATE, ds TEXT)",
                    rows);
    for (const char* sql : queries) {
      select_road_switches().walk_probes = true;
      select_road_switches().scalar_lookups = true;
      const std::string probed_error = db.error(sql);
      const Strings probed = probed_error.empty() ? render(db.rows(sql)) : Strings{};
      const Strings probed_names = probed_error.empty() ? db.query(sql)->columns : Strings{};
      select_road_switches().walk_probes = false;
      select_road_switches().scalar_lookups = false;
      const std::string keyed_error = db.error(sql);
      const Strings keyed = keyed_error.empty() ? render(db.rows(sql)) : Strings{};
      select_road_switches().keyed_subqueries = false;
      select_road_switches().subquery_key_cache = false;
      const std::string per_row_error = db.error(sql);
      const Strings per_row = per_row_error.empty() ? render(db.rows(sql)) : Strings{};
      const Strings per_row_names = per_row_error.empty() ? db.query(sql)->columns : Strings{};
      select_road_switches().keyed_subqueries = true;
      select_road_switches().subquery_key_cache = true;
      ASSERT_EQ(probed_error, keyed_error) << sql;
      ASSERT_EQ(probed_error, per_row_error) << sql;
      ASSERT_EQ(probed, keyed) << sql;
      ASSERT_EQ(probed, per_row) << sql;
      ASSERT_EQ(probed_names, per_row_names) << sql;
      if (!probed.empty()) ++answered;
    }
  }
  EXPECT_GT(answered, 40u);
}

}  // namespace
}  // namespace dz::sql::select_test
