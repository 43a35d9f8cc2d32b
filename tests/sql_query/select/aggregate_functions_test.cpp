// The aggregate functions over the general road: the function table's
// results and NULL rules, 128-bit sums, DISTINCT and FILTER, the JSON
// aggregates, interval sums and averages, and the messages of bad calls.
#include <gtest/gtest.h>

#include "select_fixture.hpp"

namespace dz::sql::select_test {
namespace {

using Strings = std::vector<std::string>;

class AggregateFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    db.create_table("CREATE TABLE big (id INTEGER PRIMARY KEY, x INTEGER)",
                    {{I(1), I(INT64_MAX)}, {I(2), I(1)}});
    db.create_table("CREATE TABLE swing (id INTEGER PRIMARY KEY, x INTEGER)",
                    {{I(1), I(int64_t{1} << 62)}, {I(2), I(int64_t{1} << 62)}, {I(3), I(-(int64_t{1} << 62))}});
    db.create_table("CREATE TABLE d (id INTEGER PRIMARY KEY, x INTEGER, r REAL, s TEXT COLLATE NOCASE, k TEXT)",
                    {{I(1), I(1), R(2.5), T("b"), N()},
                     {I(2), I(1), N(), T("A"), T("a")},
                     {I(3), N(), R(0.0), T("a"), T("a")},
                     {I(4), I(2), N(), N(), T("c")}});
    db.create_table("CREATE TABLE iv (id INTEGER PRIMARY KEY, v INTERVAL, n INTEGER)",
                    {{I(1), Value::interval(0, 1, 0), I(1)}, {I(2), Value::interval(0, 2, 0), N()}});
    db.create_table("CREATE TABLE empty (id INTEGER PRIMARY KEY, x INTEGER)");
  }
  SelectFixture db;
};

TEST_F(AggregateFunctions, Results) {
  struct Case {
    const char* sql;
    Strings rows;
  } cases[] = {
      {"SELECT sum(x) FROM swing", {"4611686018427387904"}},
      {"SELECT avg(x) FROM d WHERE x < 3 AND id < 4", {"1.0"}},
      {"SELECT avg(id) FROM d WHERE id < 3", {"1.5"}},
      {"SELECT sum(x), sum(r), sum(x + r) FROM d", {"4|2.5|3.5"}},
      {"SELECT sum(x), count(x), count(*), min(x), avg(x) FROM d WHERE x IS NULL", {"NULL|0|1|NULL|NULL"}},
      {"SELECT count(*), count(x), sum(x), avg(x), min(x), max(x) FROM empty", {"0|0|NULL|NULL|NULL|NULL"}},
      {"SELECT count(DISTINCT x), json_agg(DISTINCT x) FROM d", {"2|[1,null,2]"}},
      {"SELECT json_agg(x), jsonb_agg(x) IS NULL FROM d", {"[1,1,null,2]|FALSE"}},
      {"SELECT json_agg(x) FROM empty", {"NULL"}},
      {"SELECT json_agg(x) FILTER (WHERE id > 9) FROM d", {"NULL"}},
      {"SELECT json_object_agg(k, x) FROM d", {"{\"a\":null,\"c\":2}"}},
      {"SELECT json_object_agg(k, id) FROM d WHERE id > 2", {"{\"a\":3,\"c\":4}"}},
      {"SELECT json_object_agg(k, id) FROM d WHERE id = 1", {"{}"}},
      {"SELECT json_object_agg(k, id) FROM d WHERE id > 9", {"NULL"}},
      {"SELECT min(s), max(s), min(k), max(k) FROM d", {"A|b|a|c"}},
      {"SELECT count(DISTINCT s) FROM d", {"2"}},
      {"SELECT count(*) FILTER (WHERE r), count(x) FILTER (WHERE x - 1) FROM d", {"2|1"}},
      {"SELECT count() FILTER (WHERE id > 1) FROM d", {"3"}},
      {"SELECT sum(DISTINCT x), avg(DISTINCT x) FROM d", {"3|1.5"}},
      {"SELECT sum(v), avg(v), count(v) FROM iv", {"3 days|1 day 12:00:00|2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(render(db.rows(c.sql)), c.rows) << c.sql;
}

TEST_F(AggregateFunctions, Errors) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT sum(x) FROM big", "integer overflow"},
      {"SELECT sum(x, id) FROM d", "unsupported: SUM with 2 args"},
      {"SELECT sum() FROM d", "unsupported: SUM with 0 args"},
      {"SELECT json_object_agg(DISTINCT k, x) FROM d", "unsupported: DISTINCT not supported with JSON_OBJECT_AGG"},
      {"SELECT x, count(*) FROM d GROUP BY 0", "invalid value: GROUP BY position 0 out of range"},
      {"SELECT x, count(*) FROM d GROUP BY 3", "invalid value: GROUP BY position 3 out of range"},
      {"SELECT *, count(*) FROM d GROUP BY 1", "unsupported: GROUP BY position references SELECT *"},
      {"SELECT sum(s) FROM d GROUP BY k", "type mismatch: expected numeric, got TEXT"},
      {"SELECT sum(CASE WHEN id = 1 THEN v ELSE n END) FROM iv", ""},
      {"SELECT sum(CASE WHEN id = 2 THEN v ELSE n END) FROM iv", "type mismatch: expected numeric, got INTERVAL"},
      {"SELECT sum(CASE WHEN id = 1 THEN v ELSE 5 END) FROM iv", "type mismatch: expected INTERVAL, got INTEGER"},
      {"SELECT avg(CASE WHEN id = 1 THEN v ELSE 5 END) FROM iv", "type mismatch: expected INTERVAL, got INTEGER"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.error(c.sql), c.error) << c.sql;
}

TEST_F(AggregateFunctions, OverflowGoesAwayWithAReal) {
  EXPECT_EQ(render(db.rows("SELECT sum(x) + 0 > 9e18 FROM (SELECT x FROM big UNION ALL SELECT 1.5) AS u")), Strings{"TRUE"});
}

TEST_F(AggregateFunctions, CancelledCallStops) {
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  EXPECT_EQ(db.query("SELECT json_agg(x) FROM d", &flag).error().display(), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace dz::sql::select_test
