// Every fast road gives the rows of the general one: CTE and view folding,
// the row-by-row recursive term, pass-through and slot projections, the
// one-column sort shapes, the top-k selection and outer conditions tested
// inside sources that do not merge, each switched off against on over
// random data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <random>

#include "select_fixture.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql::select_test {
namespace {

void set_fast_roads(bool on) {
  SelectRoadSwitches& s = select_road_switches();
  s.inline_ctes = on;
  s.inline_views = on;
  s.push_conditions = on;
  s.recursive_fast_path = on;
  s.slot_projection = on;
  s.single_column_sorts = on;
  s.top_k = on;
}

struct FastRoadsOn {
  ~FastRoadsOn() { set_fast_roads(true); }
};

TEST(RoadParity, FastRoadsOffAndOnGiveTheSameRows) {
  FastRoadsOn restore;
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  SelectFixture db;
  std::vector<Row> rows;
  const char* texts[] = {"a", "A", "b", "B ", "b", "c"};
  for (int64_t id = 1; id <= 400; ++id) {
    rows.push_back({I(id), rng() % 7 == 0 ? N() : I(static_cast<int64_t>(rng() % 9)),
                    rng() % 7 == 0 ? N() : T(texts[rng() % std::size(texts)]),
                    rng() % 7 == 0 ? N() : T(texts[rng() % std::size(texts)])});
  }
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT COLLATE NOCASE, r TEXT COLLATE RTRIM)",
                  rows);
  db.create_view("v", "SELECT * FROM t WHERE a <> 0");
  const std::vector<std::string> queries = {
      "WITH c AS (SELECT * FROM t WHERE a > 2) SELECT id, s FROM c WHERE s <> 'a' ORDER BY id",
      "WITH c AS (SELECT id, a FROM t WHERE a < 5) SELECT a, count(*) FROM c GROUP BY a",
      "WITH c AS (SELECT a, s FROM t) SELECT DISTINCT x.s FROM c AS x WHERE x.a > 1",
      "SELECT id, a FROM v WHERE 12 / a > 2 ORDER BY a, id",
      "SELECT v.s, count(*) FROM v GROUP BY v.s",
      "WITH RECURSIVE q(n, k) AS (SELECT a, 0 FROM t WHERE id < 30 UNION SELECT n + 1, k + 1 FROM q WHERE n < 15) "
      "SELECT n, k FROM q",
      "WITH RECURSIVE q(n) AS (SELECT 1 UNION ALL SELECT n + 2 FROM q WHERE n < 300) SELECT * FROM q",
      "SELECT * FROM t",
      "SELECT id, a, s, r FROM t",
      "SELECT r, id, s FROM t WHERE a > 3",
      "SELECT t.s, t.id, a AS z FROM t",
      "SELECT s, s, id FROM t",
      "SELECT *, a FROM t WHERE id % 3 = 0",
      "SELECT id, s FROM t ORDER BY s",
      "SELECT id, s FROM t ORDER BY s DESC NULLS FIRST",
      "SELECT id, r FROM t ORDER BY r",
      "SELECT id, a FROM t ORDER BY a DESC",
      "SELECT id, s FROM t ORDER BY s COLLATE BINARY",
      "SELECT id, r FROM t ORDER BY r COLLATE NOCASE DESC",
      "SELECT DISTINCT s FROM t ORDER BY s",
      "SELECT DISTINCT r, a FROM t",
      "SELECT * FROM (SELECT s, count(*) AS n FROM t GROUP BY s) g WHERE s = 'b' ORDER BY s, n",
      "WITH c AS (SELECT DISTINCT r, a FROM t) SELECT r, a FROM c WHERE r = 'B' AND a > 2 ORDER BY r, a",
      "SELECT a, k FROM (SELECT a, s, row_number() OVER (PARTITION BY s ORDER BY id) AS k FROM t) w "
      "WHERE s IN ('a', 'c') ORDER BY a, k",
      "SELECT * FROM (SELECT s FROM t UNION SELECT r FROM t) u WHERE s = 'b' ORDER BY s",
      "SELECT * FROM (SELECT a, s FROM t UNION ALL SELECT a, s FROM t WHERE a > 4) u WHERE a BETWEEN 2 AND 5 "
      "ORDER BY a, s",
  };
  for (const std::string& q : queries) {
    set_fast_roads(true);
    const auto fast = render(db.rows(q));
    set_fast_roads(false);
    const auto slow = render(db.rows(q));
    EXPECT_EQ(fast, slow) << q;
  }
  // Top-k: the same keys (tied rows at the boundary may differ).
  for (int round = 0; round < 30; ++round) {
    const size_t k = 1 + rng() % 420;
    const size_t offset = rng() % 50;
    const char* shapes[][2] = {{"a", "a"}, {"s DESC", "lower(s)"}, {"r", "rtrim(r)"}, {"a + 0, s", "a, lower(s)"}};
    const auto& shape = shapes[rng() % std::size(shapes)];
    const std::string q = std::string("SELECT ") + shape[1] + " FROM t ORDER BY " + shape[0] + " LIMIT " +
                          std::to_string(k) + " OFFSET " + std::to_string(offset);
    set_fast_roads(true);
    const auto fast = render(db.rows(q));
    set_fast_roads(false);
    const auto slow = render(db.rows(q));
    EXPECT_EQ(fast, slow) << q;
  }
}

}  // namespace
}  // namespace dz::sql::select_test
