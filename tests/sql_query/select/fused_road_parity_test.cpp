// The fused single-table roads against the general pipeline through SQL:
// each statement runs with every fast road on and with all of them off over
// random tables (NULLs, ties, NOCASE text, INTEGERs near the 64-bit edge),
// and both give the same columns, rows and errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <random>

#include "select_fixture.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql::select_test {
namespace {

// Turns every fused road off while it lives.
class GeneralRoadOnly {
 public:
  GeneralRoadOnly() { set(false); }
  ~GeneralRoadOnly() { set(true); }

 private:
  static void set(bool on) {
    SelectRoadSwitches& s = select_road_switches();
    for (auto* road : {&s.count_star, &s.stream_aggregate, &s.stream_group_by, &s.topk_scan, &s.distinct_scan}) {
      road->store(on);
    }
  }
};

void fill(std::mt19937_64& rng, SelectFixture& db, size_t n) {
  static const char* names[] = {"Ann", "ann", "ANN", "Bob", "bob", "cy"};
  std::vector<Row> rows;
  for (size_t i = 0; i < n; ++i) {
    const bool edge = rng() % 50 == 0;
    rows.push_back({I(static_cast<int64_t>(i + 1)),
                    rng() % 7 == 0 ? N() : I(edge ? INT64_MAX - static_cast<int64_t>(rng() % 3) : static_cast<int64_t>(rng() % 21) - 10),
                    rng() % 7 == 0 ? N() : R(static_cast<double>(rng() % 13) / 4.0),
                    rng() % 7 == 0 ? N() : T(names[rng() % std::size(names)]),
                    rng() % 5 == 0 ? N() : I(static_cast<int64_t>(rng() % 6))});
  }
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, r REAL, name TEXT COLLATE NOCASE, g INTEGER)",
                  rows);
}

TEST(FusedRoadParity, EveryRoadEqualsTheGeneralRoad) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  std::mt19937_64 rng(seed);
  const char* queries[] = {
      "SELECT COUNT(*) FROM t",
      "SELECT COUNT(*) AS n FROM t LIMIT 0",
      "SELECT COUNT(*) FROM t OFFSET 1",
      "SELECT COUNT(*), COUNT(a), SUM(g), MIN(name), MAX(name), MIN(r), MAX(a) FROM t",
      "SELECT SUM(a) FROM t",
      "SELECT SUM(r), AVG(r), AVG(g), COUNT(r) FROM t",
      "SELECT MIN(id), MAX(id), SUM(id) FROM t",
      "SELECT COUNT(*) FROM t WHERE g > 2",
      "SELECT SUM(g) FROM t WHERE g > 2",
      "SELECT g, COUNT(*), SUM(a), MIN(r), MAX(name) FROM t GROUP BY g",
      "SELECT g, COUNT(*) FROM t GROUP BY g ORDER BY 2 DESC, g",
      "SELECT g, SUM(g) FROM t WHERE g >= 2 GROUP BY g",
      "SELECT id FROM t ORDER BY a LIMIT 5",
      "SELECT id, name FROM t ORDER BY name DESC LIMIT 4 OFFSET 2",
      "SELECT id FROM t ORDER BY r NULLS LAST LIMIT 7",
      "SELECT * FROM t ORDER BY g DESC LIMIT 3",
      // A filter's slots and the sort keys' read in one walk of each row,
      // the keys after, before and at the filter's columns.
      "SELECT id, name FROM t WHERE r > 1 ORDER BY name, id LIMIT 6",
      "SELECT id FROM t WHERE name >= 'b' ORDER BY a DESC LIMIT 5",
      "SELECT id, g FROM t WHERE g < 3 AND r >= 0.5 ORDER BY name DESC, a LIMIT 4 OFFSET 1",
      "SELECT id FROM t WHERE a BETWEEN -3 AND 5 ORDER BY a, r DESC LIMIT 8",
      "SELECT DISTINCT name FROM t",
      "SELECT DISTINCT g, name FROM t LIMIT 5 OFFSET 1",
      "SELECT DISTINCT a FROM t",
  };
  for (size_t n : {size_t{0}, size_t{1}, size_t{40}, size_t{700}}) {
    SelectFixture db;
    fill(rng, db, n);
    for (const char* sql : queries) {
      const std::string fast = query_outcome(db, sql);
      GeneralRoadOnly general;
      EXPECT_EQ(fast, query_outcome(db, sql)) << "seed " << seed << ", " << n << " rows: " << sql;
    }
  }
}

TEST(FusedRoadParity, NamedCases) {
  SelectFixture db;
  db.create_table("CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, s TEXT)",
                  {{I(1), T("Ann"), T("x")}, {I(2), T("ann"), T("y")}, {I(3), T("ANN"), N()}, {I(4), T("Bob"), T("z")}});
  db.create_table("CREATE TABLE e (id INTEGER PRIMARY KEY, x INTEGER)");
  EXPECT_EQ(render(db.rows("SELECT DISTINCT name FROM p")), (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(render(db.rows("SELECT COUNT(*), COUNT(x), SUM(x), AVG(x), MIN(x), MAX(x) FROM e")),
            (std::vector<std::string>{"0|0|NULL|NULL|NULL|NULL"}));
  auto count = db.query("SELECT COUNT(*) FROM p");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->columns, (std::vector<std::string>{"COUNT(*)"}));
  EXPECT_EQ(render(count->rows), (std::vector<std::string>{"4"}));
  // A stored cell that is no number is named by its kind on the fused road
  // only; the general road names the value's type.
  EXPECT_EQ(db.error("SELECT SUM(s) FROM p"), "type mismatch: expected numeric, got non-numeric");
  GeneralRoadOnly general;
  EXPECT_EQ(db.error("SELECT SUM(s) FROM p"), "type mismatch: expected numeric, got TEXT");
}

}  // namespace
}  // namespace dz::sql::select_test
