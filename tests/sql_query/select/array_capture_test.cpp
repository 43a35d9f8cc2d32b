// IN, NOT IN and ANY/ALL whose left operand is an aggregate or window
// result, against subqueries that read the group's or the row's columns:
// the subquery's first column captured as an array per row and compared in
// the grouping or window stage. Hand cases for the NULL rules, ANY/ALL,
// windows, collations and errors; a seeded comparison with SQLite and with
// the fast roads switched off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <random>

#include "select_fixture.hpp"
#include "sqlite_oracle.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql::select_test {
namespace {

using Strings = std::vector<std::string>;

class ArrayCaptures : public ::testing::Test {
 protected:
  void SetUp() override {
    db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, x INTEGER, s TEXT)",
                    {{I(1), I(1), I(5), T("ABC")},
                     {I(2), I(1), I(7), T("a")},
                     {I(3), I(2), I(3), T("b")},
                     {I(4), I(2), N(), T("q")},
                     {I(5), I(3), I(4), T("c")},
                     {I(6), I(4), N(), N()}});
    db.create_table("CREATE TABLE u (id INTEGER PRIMARY KEY, g INTEGER, y INTEGER, name TEXT COLLATE NOCASE)",
                    {{I(1), I(1), I(12), T("abc")},
                     {I(2), I(2), I(3), T("Q")},
                     {I(3), I(2), N(), N()},
                     {I(4), I(3), I(1), T("x")},
                     {I(5), I(4), I(2), T("y")}});
  }
  SelectFixture db;
};

TEST_F(ArrayCaptures, AggregatesCompareWithTheGroupsSubqueryRows) {
  struct Case {
    const char* sql;
    Strings rows;
  };
  const Case cases[] = {
      {"SELECT g FROM t GROUP BY g HAVING sum(x) IN (SELECT y FROM u WHERE u.g = t.g) ORDER BY g", {"1", "2"}},
      // A NULL among the values answers NULL where nothing equals; a NULL
      // sum answers NULL against rows and TRUE for NOT IN against none.
      {"SELECT g, sum(x) NOT IN (SELECT y FROM u WHERE u.g = t.g) FROM t GROUP BY g ORDER BY g",
       {"1|FALSE", "2|FALSE", "3|TRUE", "4|NULL"}},
      {"SELECT g, sum(x) + 1 IN (SELECT y FROM u WHERE u.g = t.g) FROM t GROUP BY g ORDER BY g",
       {"1|FALSE", "2|NULL", "3|FALSE", "4|NULL"}},
      {"SELECT g, sum(x) NOT IN (SELECT y FROM u WHERE u.g = t.g AND u.y > 100) FROM t GROUP BY g ORDER BY g",
       {"1|TRUE", "2|TRUE", "3|TRUE", "4|TRUE"}},
      {"SELECT g, max(x) > ALL (SELECT y FROM u WHERE u.g = t.g), min(x) < ANY (SELECT y FROM u WHERE u.g = t.g) "
       "FROM t GROUP BY g ORDER BY g",
       {"1|FALSE|TRUE", "2|FALSE|NULL", "3|TRUE|FALSE", "4|NULL|NULL"}},
      {"SELECT count(*) FROM t GROUP BY g HAVING count(*) = ANY (SELECT u.id FROM u WHERE u.g <= t.g) ORDER BY 1",
       {"1", "1", "2"}},
      // The first column's NOCASE collation applies to the comparison.
      {"SELECT g FROM t GROUP BY g HAVING min(s) IN (SELECT name FROM u WHERE u.g = t.g) ORDER BY g", {"1"}},
      {"SELECT id, rank() OVER (ORDER BY id) IN (SELECT u.id FROM u WHERE u.g = t.g) FROM t ORDER BY id",
       {"1|TRUE", "2|FALSE", "3|TRUE", "4|FALSE", "5|FALSE", "6|FALSE"}},
  };
  for (const Case& c : cases) EXPECT_EQ(render(db.rows(c.sql)), c.rows) << c.sql;
}

TEST_F(ArrayCaptures, TheSubqueryMustGiveOneColumnAndItsErrorsReachTheStatement) {
  EXPECT_EQ(db.error("SELECT g FROM t GROUP BY g HAVING sum(x) IN (SELECT y, id FROM u WHERE u.g = t.g)"),
            "subquery must return exactly one column");
  EXPECT_EQ(db.error("SELECT g FROM t GROUP BY g HAVING sum(x) IN (SELECT nope FROM u WHERE u.g = t.g)"),
            db.error("SELECT g FROM t GROUP BY g HAVING EXISTS (SELECT nope FROM u WHERE u.g = t.g)"));
  EXPECT_NE(db.error("SELECT g FROM t GROUP BY g HAVING EXISTS (SELECT nope FROM u WHERE u.g = t.g)"), "");
}

struct FastRoadsOn {
  ~FastRoadsOn() {
    select_road_switches().keyed_subqueries = true;
    select_road_switches().subquery_key_cache = true;
  }
};

TEST(ArrayCaptureDifferential, AgreesWithSqliteAndWithTheFastRoadsOff) {
  FastRoadsOn restore;
  const uint32_t seed =
      std::getenv("DZ_SEED") ? static_cast<uint32_t>(std::stoul(std::getenv("DZ_SEED"))) : 20261215u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto maybe = [&](int64_t v) { return rng() % 6 == 0 ? N() : I(v); };
  size_t rows_compared = 0;
  for (int round = 0; round < 10; ++round) {
    SelectFixture ours;
    Sqlite theirs;
    for (const char* name : {"t", "u"}) {
      const std::string ddl = std::string("CREATE TABLE ") + name + " (id INTEGER PRIMARY KEY, g INTEGER, x INTEGER)";
      theirs.exec(ddl);
      std::vector<Row> rows;
      const size_t n = rng() % 30;
      for (size_t i = 0; i < n; ++i) {
        Row r{I(static_cast<int64_t>(i + 1)), maybe(rng() % 5), maybe(rng() % 8)};
        theirs.exec(std::string("INSERT INTO ") + name + " VALUES (" + render(Row{r[0]}) + ", " + render(Row{r[1]}) +
                    ", " + render(Row{r[2]}) + ")");
        rows.push_back(std::move(r));
      }
      ours.create_table(ddl, rows);
    }
    const char* queries[] = {
        "SELECT g, sum(x) IN (SELECT x FROM u WHERE u.g = t.g) FROM t GROUP BY g",
        "SELECT g, count(*) NOT IN (SELECT x FROM u WHERE u.g = t.g) FROM t GROUP BY g",
        "SELECT g, max(x) - min(x) NOT IN (SELECT x - 1 FROM u WHERE u.g = t.g AND u.x > 1) FROM t GROUP BY g",
        "SELECT g FROM t GROUP BY g HAVING count(x) IN (SELECT count(*) FROM u WHERE u.g = t.g GROUP BY u.x)",
        "SELECT g, sum(x) FROM t GROUP BY g HAVING sum(x) NOT IN (SELECT x FROM u WHERE u.g >= t.g)",
        "SELECT count(*) IN (SELECT x FROM u WHERE u.id > 3) FROM t",
    };
    for (const char* sql : queries) {
      std::vector<Row> expected = theirs.rows(sql);
      std::vector<Row> got = ours.rows(sql);
      for (Row& r : got) {
        for (Value& v : r) {
          if (v.is(ValueKind::Boolean)) v = I(v.as_bool() ? 1 : 0);
        }
      }
      Strings want = render(expected);
      Strings have = render(got);
      std::sort(want.begin(), want.end());
      std::sort(have.begin(), have.end());
      ASSERT_EQ(have, want) << sql;
      rows_compared += have.size();

      const Strings fast = render(ours.rows(sql));
      select_road_switches().keyed_subqueries = false;
      select_road_switches().subquery_key_cache = false;
      const Strings slow = render(ours.rows(sql));
      select_road_switches().keyed_subqueries = true;
      select_road_switches().subquery_key_cache = true;
      ASSERT_EQ(fast, slow) << sql;
    }
  }
  EXPECT_GT(rows_compared, 100u);
}

}  // namespace
}  // namespace dz::sql::select_test
