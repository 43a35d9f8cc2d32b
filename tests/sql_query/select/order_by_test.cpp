// ORDER BY: stability in every shape, collations, NULL placement, the top-k
// selection against the full sort, and cancellation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <random>

#include "select_fixture.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql::select_test {
namespace {

using Strings = std::vector<std::string>;

TEST(OrderBy, TiesKeepInputOrderInEveryShape) {
  SelectFixture db;
  db.create_table("CREATE TABLE kv (id INTEGER PRIMARY KEY, k INTEGER, v TEXT, n TEXT COLLATE NOCASE)",
                  {{I(1), I(1), T("a"), T("a")}, {I(2), I(0), T("b"), T("A")}, {I(3), I(1), T("c"), T("B")},
                   {I(4), I(0), T("d"), T("b")}});
  struct Case {
    const char* sql;
    Strings rows;
  } cases[] = {
      {"SELECT v FROM kv ORDER BY k", {"b", "d", "a", "c"}},
      {"SELECT v FROM kv ORDER BY k DESC", {"a", "c", "b", "d"}},
      {"SELECT v FROM kv ORDER BY k + 0", {"b", "d", "a", "c"}},
      {"SELECT n FROM kv ORDER BY n", {"a", "A", "B", "b"}},
      {"SELECT n FROM kv ORDER BY n DESC", {"B", "b", "a", "A"}},
      {"SELECT n FROM kv ORDER BY n COLLATE BINARY", {"A", "B", "a", "b"}},
      {"SELECT v FROM kv ORDER BY v COLLATE NOCASE DESC", {"d", "c", "b", "a"}},
      {"SELECT n, v FROM kv ORDER BY n, v DESC", {"A|b", "a|a", "b|d", "B|c"}},
      {"SELECT v AS w FROM kv ORDER BY w DESC LIMIT 3", {"d", "c", "b"}},
      {"SELECT k FROM kv ORDER BY k LIMIT 3", {"0", "0", "1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(render(db.rows(c.sql)), c.rows) << c.sql;
}

TEST(OrderBy, LargeSortIsStableWithACancelFlagPresent) {
  SelectFixture db;
  std::vector<Row> rows;
  for (int64_t id = 1; id <= 5000; ++id) rows.push_back({I(id), I((id * 7919) % 13)});
  db.create_table("CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER)", rows);
  const CancelFlag flag = CancelFlag::make();
  for (const char* sql : {"SELECT k, id FROM big ORDER BY k", "SELECT k, id FROM big ORDER BY k + 0"}) {
    auto r = db.query(sql, &flag);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->rows.size(), 5000u);
    for (size_t i = 1; i < r->rows.size(); ++i) {
      const Row& a = r->rows[i - 1];
      const Row& b = r->rows[i];
      ASSERT_TRUE(a[0].as_integer() < b[0].as_integer() ||
                  (a[0].as_integer() == b[0].as_integer() && a[1].as_integer() < b[1].as_integer()))
          << sql << " at " << i;
    }
  }
}

TEST(OrderBy, SetCancelFlagEndsTheStatement) {
  SelectFixture db;
  std::vector<Row> rows;
  for (int64_t id = 1; id <= 600; ++id) rows.push_back({I(id), I(id % 5)});
  db.create_table("CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER)", rows);
  const CancelFlag flag = CancelFlag::make();
  flag.cancel();
  for (const char* sql : {"SELECT k FROM big ORDER BY k", "SELECT k, count(*) FROM big GROUP BY k",
                          "SELECT 1", "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r",
                          "SELECT k FROM big UNION SELECT 1"}) {
    auto r = db.query(sql, &flag);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().display(), "storage error: the operation was cancelled") << sql;
  }
}

// Top-k keys must equal the first k keys of the full sort, with the fast
// roads on and off.
TEST(OrderBy, TopKMatchesTheFullSortRandomized) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  SelectFixture db;
  std::vector<Row> rows;
  const char* words[] = {"a", "B", "b", "A", "c", "ab", "Ab"};
  for (int64_t id = 1; id <= 700; ++id) {
    Value x = rng() % 9 == 0 ? N() : I(static_cast<int64_t>(rng() % 50));
    Value s = rng() % 11 == 0 ? N() : T(words[rng() % 7]);
    rows.push_back({I(id), x, s, s});
  }
  db.create_table("CREATE TABLE r (id INTEGER PRIMARY KEY, x INTEGER, s TEXT, n TEXT COLLATE NOCASE)", rows);
  // The key columns, NOCASE ones lower-cased: tied rows may differ in case.
  const std::pair<const char*, const char*> keys[] = {
      {"x", "x"}, {"x DESC", "x"}, {"x NULLS LAST", "x"}, {"s", "s"}, {"n DESC", "lower(n)"},
      {"n", "lower(n)"}, {"x + 1 DESC NULLS FIRST", "x"}, {"n, x", "lower(n), x"}, {"s DESC, n", "s, lower(n)"}};
  for (int round = 0; round < 40; ++round) {
    const auto [key_text, cols_text] = keys[rng() % std::size(keys)];
    const std::string key = key_text, cols = cols_text;
    const size_t k = 1 + rng() % 720;
    const std::string full = "SELECT " + cols + " FROM r ORDER BY " + key;
    std::vector<std::string> expected = render(db.rows(full));
    expected.resize(std::min(k, expected.size()));
    for (bool fast : {true, false}) {
      select_road_switches().top_k = fast;
      select_road_switches().single_column_sorts = fast;
      const std::string limited = full + " LIMIT " + std::to_string(k);
      EXPECT_EQ(render(db.rows(limited)), expected) << limited;
    }
  }
  select_road_switches().top_k = true;
  select_road_switches().single_column_sorts = true;
}

}  // namespace
}  // namespace dz::sql::select_test
