// Random tables with NULLs, duplicates and empty tables, and random INNER and
// LEFT joins (two and three tables, key, primary-key and non-key ON
// conditions) with IN, NOT IN, EXISTS and scalar subqueries that read the
// outer row, its joined rows or nothing, run here and in SQLite. Results compare as multisets.
// Scalar subqueries are aggregates or read by primary key, where SQLite's
// first-row rule and the one-row error cannot differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <random>

#include "select_fixture.hpp"
#include "sqlite_oracle.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql::select_test {
namespace {

std::vector<Row> sorted(std::vector<Row> rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return compare_value_lists(a, b) == Ordering::Less; });
  return rows;
}

// BOOLEAN results count as SQLite's 0 and 1.
std::vector<Row> as_integers(std::vector<Row> rows) {
  for (Row& r : rows) {
    for (Value& v : r) {
      if (v.is(ValueKind::Boolean)) v = I(v.as_bool() ? 1 : 0);
    }
  }
  return rows;
}

struct Generator {
  std::mt19937& rng;
  size_t pick(size_t n) { return rng() % n; }
  bool coin(int one_in) { return pick(static_cast<size_t>(one_in)) == 0; }

  std::string on(const std::string& l, const std::string& r) {
    switch (pick(8)) {
      case 0: return l + ".a = " + r + ".a";
      case 6: return r + ".id = " + l + ".a";
      case 7: return l + ".b = " + r + ".id AND " + r + ".a IS NOT NULL";
      case 1: return r + ".b = " + l + ".a AND " + l + ".id <= " + r + ".id";
      case 2: return l + ".a = " + r + ".a AND " + l + ".b = " + r + ".b";
      case 3: return l + ".a = " + r + ".b OR " + l + ".b IS NULL";
      case 4: return l + ".b < " + r + ".a";
      default: return l + ".a = " + r + ".a AND " + r + ".b IN (SELECT b FROM t3 WHERE a > 1)";
    }
  }
  // A subquery predicate over the outer source `o` (a qualifier in scope).
  std::string subquery(const std::string& o) {
    const std::string inner = pick(2) ? "t3" : "t1";
    switch (pick(10)) {
      case 8:
        return o + ".a NOT IN (SELECT e.b FROM t3 AS e JOIN t1 AS s ON s.id = e.a JOIN t2 AS d ON d.id = e.b WHERE "
                   "s.b IS NULL OR d.a > 1)";
      case 0: return o + ".a IN (SELECT b FROM " + inner + " AS s WHERE s.a = " + o + ".b)";
      case 1: return o + ".a NOT IN (SELECT b FROM " + inner + " AS s WHERE s.a = " + o + ".b)";
      case 2: return o + ".b NOT IN (SELECT b FROM " + inner + ")";
      case 3: return "EXISTS (SELECT 1 FROM " + inner + " AS s WHERE s.b = " + o + ".a)";
      case 4: return "NOT EXISTS (SELECT 1 FROM " + inner + " AS s WHERE s.b = " + o + ".a AND s.id <> " + o + ".id)";
      case 5: return o + ".a = (SELECT max(b) FROM " + inner + " AS s WHERE s.a = " + o + ".a)";
      case 6: return "(SELECT count(*) FROM " + inner + " AS s WHERE s.b = " + o + ".b) > 1";
      case 7: return o + ".b > (SELECT a FROM " + inner + " AS s WHERE s.id = " + o + ".a)";
      default: return o + ".a IN (SELECT a FROM t2 WHERE b IS NOT NULL)";
    }
  }
};

void make_table(std::mt19937& rng, const std::string& name, SelectFixture& ours, Sqlite& theirs) {
  const std::string ddl = "CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)";
  theirs.exec(ddl);
  const size_t n = rng() % 4 == 0 ? 0 : rng() % 12;
  std::vector<Row> rows;
  for (size_t i = 0; i < n; ++i) {
    Row r{I(static_cast<int64_t>(i + 1)), rng() % 5 == 0 ? N() : I(static_cast<int64_t>(rng() % 5)),
          rng() % 5 == 0 ? N() : I(static_cast<int64_t>(rng() % 5))};
    theirs.exec("INSERT INTO " + name + " VALUES (" + render(Row{r[0]}) + ", " + render(Row{r[1]}) + ", " +
                render(Row{r[2]}) + ")");
    rows.push_back(std::move(r));
  }
  ours.create_table(ddl, rows);
}

TEST(JoinDifferential, RandomJoinsAndSubqueriesAgreeWithSqlite) {
  const uint32_t seed = std::getenv("DZ_SEED") ? static_cast<uint32_t>(std::stoul(std::getenv("DZ_SEED"))) : 20261215u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  size_t rows_compared = 0;
  for (int round = 0; round < 25; ++round) {
    SelectFixture ours;
    Sqlite theirs;
    for (const char* t : {"t1", "t2", "t3"}) make_table(rng, t, ours, theirs);
    Generator g{rng};
    for (int q = 0; q < 60; ++q) {
      std::string sql;
      switch (g.pick(4)) {
        case 0:
        case 1: {
          const char* kind = g.coin(2) ? " LEFT JOIN " : " JOIN ";
          sql = "SELECT t1.id, t2.id, t2.a FROM t1" + std::string(kind) + "t2 ON " + g.on("t1", "t2");
          if (g.coin(3)) sql = "SELECT t1.id, t2.id, t3.id FROM t1" + std::string(kind) + "t2 ON " + g.on("t1", "t2") +
                               (g.coin(2) ? " LEFT JOIN " : " JOIN ") + "t3 ON " + g.on("t2", "t3");
          if (g.coin(2)) sql += " WHERE " + g.subquery(g.coin(2) ? "t1" : "t2");
          break;
        }
        case 2: sql = "SELECT id, a FROM t1 WHERE " + g.subquery("t1"); break;
        default:
          sql = "SELECT t1.id, (SELECT count(*) FROM t3 WHERE t3.a = t1.a), " + g.subquery("t1") + " FROM t1";
          break;
      }
      auto mine = ours.query(sql);
      ASSERT_TRUE(mine) << sql << ": " << mine.error().display();
      const std::vector<Row> expected = sorted(theirs.rows(sql));
      const std::vector<Row> got = sorted(as_integers(std::move(mine->rows)));
      rows_compared += expected.size();
      ASSERT_EQ(render(got), render(expected)) << sql;
    }
  }
  EXPECT_GT(rows_compared, 1000u);
}

}  // namespace
}  // namespace dz::sql::select_test
