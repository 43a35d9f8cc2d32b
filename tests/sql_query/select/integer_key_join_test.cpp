// The INTEGER-key join (merge over the FROM table's primary key, else an
// integer map) against the general keyed join and against SQLite, on random
// tables whose keys come in any order, repeat, hold NULLs and now and then a
// REAL that makes the integer join step aside; and the join itself on
// inputs the FROM list rarely builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <random>

#include "select_fixture.hpp"
#include "sqlite_oracle.hpp"
#include "sql/select/integer_key_join.hpp"
#include "sql/select/join_hash_table.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql::select_test {
namespace {

struct IntegerJoinOn {
  ~IntegerJoinOn() { select_road_switches().integer_join = true; }
};

std::vector<std::string> sorted_render(std::vector<Row> rows) {
  std::vector<std::string> out = render(rows);
  std::sort(out.begin(), out.end());
  return out;
}

std::string sql_literal(const Value& v) { return render(Row{v}); }

// Keys in one of three orders: ascending (the merge runs over the right rows
// as they are), descending, or shuffled; some NULL, some repeated.
std::vector<Row> random_rows(std::mt19937& rng, size_t n, bool with_reals) {
  std::vector<int64_t> keys;
  const int64_t spread = 1 + static_cast<int64_t>(rng() % 40);
  for (size_t i = 0; i < n; ++i) keys.push_back(static_cast<int64_t>(rng() % static_cast<uint32_t>(spread)) - 3);
  switch (rng() % 3) {
    case 0: std::sort(keys.begin(), keys.end()); break;
    case 1: std::sort(keys.rbegin(), keys.rend()); break;
    default: break;
  }
  std::vector<Row> rows;
  for (size_t i = 0; i < n; ++i) {
    Value k = rng() % 7 == 0 ? N() : I(keys[i]);
    if (with_reals && rng() % 25 == 0) k = rng() % 2 ? R(static_cast<double>(keys[i])) : R(keys[i] + 0.5);
    rows.push_back({I(static_cast<int64_t>(i + 1)), std::move(k), I(static_cast<int64_t>(rng() % 50))});
  }
  return rows;
}

TEST(IntegerKeyJoin, GivesTheRowsAndOrderOfTheKeyedJoinAndAgreesWithSqlite) {
  IntegerJoinOn restore;
  const uint32_t seed =
      std::getenv("DZ_SEED") ? static_cast<uint32_t>(std::stoul(std::getenv("DZ_SEED"))) : 20261215u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const char* kinds[] = {"JOIN", "INNER JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
  const char* shapes[] = {
      "SELECT p.id, p.v, q.id, q.v FROM p {} q ON p.id = q.k",
      "SELECT p.id, q.id FROM p {} q ON q.k = p.id",
      "SELECT p.id, q.id FROM p {} q ON p.k = q.k",
      "SELECT p.id, q.id FROM p {} p AS q ON p.id = q.id",
      "SELECT q.id, p.id FROM q {} p ON q.k = p.id",
      "SELECT p.id, q.id, r.id FROM p {} q ON p.id = q.k JOIN p AS r ON r.id = q.v",
      "SELECT p.id, q.id, r.id FROM p JOIN q ON p.k = q.id {} q AS r ON r.k = q.id",
      "SELECT count(*), sum(q.v) FROM p {} q ON p.id = q.k",
  };
  size_t rows_compared = 0;
  for (int round = 0; round < 12; ++round) {
    SelectFixture ours;
    Sqlite theirs;
    const bool with_reals = round % 3 == 2;
    for (const char* t : {"p", "q"}) {
      const size_t n = rng() % 5 == 0 ? 0 : rng() % 70;
      std::vector<Row> rows = random_rows(rng, n, with_reals);
      const std::string ddl = std::string("CREATE TABLE ") + t + " (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)";
      theirs.exec(ddl);
      for (const Row& r : rows) {
        theirs.exec(std::string("INSERT INTO ") + t + " VALUES (" + sql_literal(r[0]) + ", " + sql_literal(r[1]) +
                    ", " + sql_literal(r[2]) + ")");
      }
      ours.create_table(ddl, rows);
    }
    for (const char* shape : shapes) {
      for (const char* kind : kinds) {
        std::string sql = shape;
        sql.replace(sql.find("{}"), 2, kind);
        select_road_switches().integer_join = false;
        const std::vector<std::string> general = render(ours.rows(sql));
        select_road_switches().integer_join = true;
        const std::vector<std::string> fast = render(ours.rows(sql));
        ASSERT_EQ(fast, general) << sql;
        ASSERT_EQ(sorted_render(theirs.rows(sql)), sorted_render(ours.rows(sql))) << sql;
        rows_compared += fast.size();
      }
    }
  }
  EXPECT_GT(rows_compared, 2000u);
}

Row row3(int64_t id, Value k) { return {I(id), std::move(k), I(id * 10)}; }

TEST(IntegerKeyJoin, StepsAsideForAnyOtherKeyKindAndLeavesTheLeftRows) {
  for (const bool in_key_order : {true, false}) {
    std::vector<Row> left{row3(1, I(1)), row3(2, I(2))};
    const std::vector<Row> right{row3(1, I(2)), row3(2, T("2")), row3(3, I(1))};
    CancelCountdown countdown(nullptr);
    const IntegerKeyJoinInput in{JoinType::Inner, 0, 1, 3, 3, in_key_order};
    auto r = integer_key_join(left, right, in, countdown, nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(render(left), (std::vector<std::string>{"1|1|10", "2|2|20"}));
  }
}

TEST(IntegerKeyJoin, MergeTakesEqualKeysInRightRowOrder) {
  // More than a chunk of descending keys with NULLs between them: the
  // stable sort keeps the right rows of one key in their order.
  std::vector<Row> right;
  for (int64_t i = 0; i < 3000; ++i) right.push_back(row3(i, i % 5 == 0 ? N() : I(1000 - i / 3)));
  std::vector<Row> left;
  for (int64_t k = 0; k <= 1000; k += 7) left.push_back({I(k)});
  std::vector<std::string> expected;
  for (const Row& l : left) {
    for (const Row& r : right) {
      if (!r[1].is_null() && r[1].as_integer() == l[0].as_integer()) {
        expected.push_back(render(Row{l[0], r[0], r[1], r[2]}));
      }
    }
  }
  CancelCountdown countdown(nullptr);
  const IntegerKeyJoinInput in{JoinType::Inner, 0, 1, 1, 3, true};
  auto r = integer_key_join(left, right, in, countdown, nullptr);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(render(**r), expected);
}

TEST(IntegerKeyJoin, ACancelledStatementStopsBothRoads) {
  SelectFixture db;
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({I(i), I(2999 - i)});
  db.create_table("CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER)", rows);
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  for (const char* sql : {"SELECT count(*) FROM big AS p JOIN big AS q ON p.id = q.k",
                          "SELECT count(*) FROM big AS p FULL JOIN big AS q ON p.k = q.k"}) {
    auto r = db.query(sql, &flag);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_EQ(r.error().display(), "storage error: the operation was cancelled") << sql;
  }
  // Without a flag set the same joins answer.
  EXPECT_EQ(render(db.rows("SELECT count(*) FROM big AS p JOIN big AS q ON p.id = q.k")),
            (std::vector<std::string>{"3000"}));
}

}  // namespace
}  // namespace dz::sql::select_test
