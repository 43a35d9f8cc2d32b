// Window functions through the SELECT pipeline: each function's values on a
// small table with partitions, ties and NULLs, frame shapes and their
// strategies, the rewrite of the SELECT list, and the error messages.
#include <gtest/gtest.h>

#include "select_fixture.hpp"

namespace dz::sql::select_test {
namespace {

using Strings = std::vector<std::string>;

class WindowFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, k INTEGER, x INTEGER, s TEXT COLLATE NOCASE)",
                    {{I(1), I(1), I(10), I(5), T("b")},
                     {I(2), I(1), I(10), N(), T("A")},
                     {I(3), I(1), I(20), I(7), T("a")},
                     {I(4), I(2), N(), I(1), T("c")},
                     {I(5), I(2), I(5), I(2), N()},
                     {I(6), N(), I(1), I(3), T("d")}});
    std::vector<Row> ten;
    for (int64_t i = 1; i <= 10; ++i) ten.push_back({I(i), I(i * 10)});
    db.create_table("CREATE TABLE ten (id INTEGER PRIMARY KEY, v INTEGER)", ten);
    db.create_table("CREATE TABLE big (id INTEGER PRIMARY KEY, x INTEGER)", {{I(1), I(INT64_MAX)}, {I(2), I(1)}});
    db.create_table("CREATE TABLE empty (id INTEGER PRIMARY KEY, x INTEGER)");
  }
  SelectFixture db;
};

TEST_F(WindowFunctions, RankingAndOffsets) {
  struct Case {
    const char* sql;
    Strings rows;
  } cases[] = {
      {"SELECT id, rank() OVER (ORDER BY k), dense_rank() OVER (ORDER BY k) FROM t WHERE g = 1 ORDER BY id",
       {"1|1|1", "2|1|1", "3|3|2"}},
      {"SELECT id, rank() OVER (PARTITION BY g ORDER BY k) FROM t ORDER BY id",
       {"1|1", "2|1", "3|3", "4|1", "5|2", "6|1"}},
      {"SELECT id, row_number() OVER () FROM t ORDER BY id DESC", {"6|6", "5|5", "4|4", "3|3", "2|2", "1|1"}},
      {"SELECT id, row_number() OVER (PARTITION BY g ORDER BY k DESC) FROM t ORDER BY id",
       {"1|2", "2|3", "3|1", "4|2", "5|1", "6|1"}},
      {"SELECT ntile(3) OVER (ORDER BY id) FROM ten",
       {"1", "1", "1", "1", "2", "2", "2", "3", "3", "3"}},
      {"SELECT ntile(5) OVER (ORDER BY id) FROM t WHERE g = 2", {"1", "2"}},
      {"SELECT ntile(NULL) OVER () FROM t WHERE g = 2", {"NULL", "NULL"}},
      {"SELECT id, lag(x) OVER (ORDER BY id), lag(x, 1, 0) OVER (ORDER BY id), lead(x, 2) OVER (ORDER BY id) "
       "FROM t WHERE id < 5",
       {"1|NULL|0|7", "2|5|5|1", "3|NULL|NULL|NULL", "4|7|7|NULL"}},
      {"SELECT lag(x, NULL) OVER (ORDER BY id) FROM t WHERE id < 3", {"NULL", "NULL"}},
      {"SELECT lag(x, -1) OVER (ORDER BY id) = lead(x) OVER (ORDER BY id) FROM t WHERE id IN (1, 3, 4)",
       {"TRUE", "TRUE", "NULL"}},
      {"SELECT id, first_value(x) OVER (PARTITION BY g ORDER BY id), last_value(x) OVER (ORDER BY k) FROM t "
       "WHERE g = 1 ORDER BY id",
       {"1|5|NULL", "2|5|NULL", "3|5|7"}},
      {"SELECT DISTINCT row_number() OVER () FROM t WHERE g = 1", {"1", "2", "3"}},
      {"SELECT row_number() OVER (ORDER BY id) AS rn, row_number() OVER (ORDER BY id) FROM t WHERE g = 2",
       {"1|1", "2|2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(render(db.rows(c.sql)), c.rows) << c.sql;
}

TEST_F(WindowFunctions, FrameAggregates) {
  struct Case {
    const char* sql;
    Strings rows;
  } cases[] = {
      {"SELECT id, sum(x) OVER (ORDER BY k), count(*) OVER (ORDER BY k) FROM t WHERE g = 1 ORDER BY id",
       {"1|5|2", "2|5|2", "3|12|3"}},
      {"SELECT sum(x) OVER (), avg(x) OVER (), count(x) OVER (), count() OVER () FROM t WHERE g = 1",
       {"12|6.0|2|3", "12|6.0|2|3", "12|6.0|2|3"}},
      {"SELECT v, sum(v) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND 1 PRECEDING), "
       "min(v) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND 1 PRECEDING), "
       "count(v) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND 1 PRECEDING) FROM ten WHERE id < 5",
       {"10|NULL|NULL|0", "20|10|10|1", "30|30|10|2", "40|50|20|2"}},
      {"SELECT sum(v) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND CURRENT ROW) FROM ten WHERE id < 3",
       {"10", "20"}},
      {"SELECT sum(v) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND 9223372036854775807 FOLLOWING) FROM ten "
       "WHERE id > 7",
       {"270", "190", "100"}},
      {"SELECT max(v) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM ten WHERE id < 4",
       {"20", "30", "30"}},
      {"SELECT min(s) OVER (), max(s) OVER (ORDER BY id) FROM t WHERE g = 1", {"A|b", "A|b", "A|b"}},
      {"SELECT id, min(s) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t WHERE g = 1",
       {"1|b", "2|A", "3|A"}},
      {"SELECT avg(x) OVER (ORDER BY id ROWS 1 PRECEDING) FROM t WHERE id IN (1, 4, 5)", {"5.0", "3.0", "1.5"}},
      {"SELECT x + sum(x) OVER () AS total FROM t WHERE g = 2", {"4", "5"}},
      {"SELECT sum(x) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM "
       "(SELECT id, x FROM big UNION ALL SELECT 3, 2.5 UNION ALL SELECT 4, -5) AS u",
       {"9223372036854775807", "ERR"}},
  };
  for (const Case& c : cases) {
    if (c.rows.back() == "ERR") {
      EXPECT_EQ(db.error(c.sql), "integer overflow") << c.sql;
      continue;
    }
    EXPECT_EQ(render(db.rows(c.sql)), c.rows) << c.sql;
  }
}

TEST_F(WindowFunctions, ShapeOfTheResult) {
  auto r = db.query("SELECT row_number() OVER () FROM empty");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->columns.size(), 1u);
  EXPECT_TRUE(r->rows.empty());
  r = db.query("SELECT id, x + sum(x) OVER (), row_number() OVER (ORDER BY id) AS rn FROM t WHERE g = 2");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->columns.size(), 3u);
  EXPECT_EQ(r->columns[2], "rn");
  EXPECT_NE(r->columns[1].find("SUM"), std::string::npos) << r->columns[1];
  EXPECT_EQ(render(db.rows("SELECT g, count(*), rank() OVER (ORDER BY count(*) DESC) FROM t GROUP BY g ORDER BY g")),
            (Strings{"NULL|1|3", "1|3|1", "2|2|2"}));
}

TEST_F(WindowFunctions, Errors) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT rank() OVER () FROM t", "window function 'RANK' requires ORDER BY"},
      {"SELECT dense_rank() OVER (PARTITION BY g) FROM t WHERE id = 1", "window function 'DENSE_RANK' requires ORDER BY"},
      {"SELECT rank() OVER () FROM empty", ""},
      {"SELECT ntile(0) OVER () FROM t", "invalid value: NTILE argument must be a positive integer"},
      {"SELECT ntile(2.5) OVER () FROM t", "invalid value: NTILE argument must be a positive integer"},
      {"SELECT lag(x, 'a') OVER () FROM t", "type mismatch: expected INTEGER, got TEXT"},
      {"SELECT sum(x) OVER (ROWS BETWEEN 1 FOLLOWING AND 1 PRECEDING) FROM t",
       "invalid value: invalid window frame bounds"},
      {"SELECT row_number() OVER (ROWS BETWEEN CURRENT ROW AND UNBOUNDED PRECEDING) FROM t",
       "invalid value: invalid window frame bounds"},
      {"SELECT sum(x) OVER (ORDER BY k RANGE BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
       "unsupported: RANGE with numeric offset"},
      {"SELECT row_number() OVER (ORDER BY k RANGE BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t WHERE id = 1", ""},
      {"SELECT sum(x) OVER (ORDER BY k GROUPS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
       "unsupported: GROUPS window frame"},
      {"SELECT sum(x) OVER (ROWS BETWEEN -1 PRECEDING AND CURRENT ROW) FROM t",
       "invalid value: ROWS frame offset must be a nonnegative integer"},
      {"SELECT sum(x) OVER (ROWS BETWEEN NULL PRECEDING AND CURRENT ROW) FROM t",
       "invalid value: ROWS frame offset must be a nonnegative integer"},
      {"SELECT sum(x) OVER (ROWS BETWEEN 1.5 PRECEDING AND CURRENT ROW) FROM t",
       "invalid value: ROWS frame offset must be a nonnegative integer"},
      {"SELECT sum(x) OVER (ROWS BETWEEN x PRECEDING AND CURRENT ROW) FROM t",
       "invalid value: ROWS frame offset must not depend on rows or aggregates"},
      {"SELECT sum(x) OVER (ROWS BETWEEN (SELECT 1) PRECEDING AND CURRENT ROW) FROM t",
       "invalid value: ROWS frame offset must not depend on rows or aggregates"},
      {"SELECT foo() OVER () FROM t", "unsupported: window function: FOO"},
      {"SELECT ntile() OVER () FROM t", "parse error: invalid number of arguments for NTILE"},
      {"SELECT sum(s) OVER () FROM t", "type mismatch: expected numeric, got TEXT"},
      {"SELECT sum(x) FROM big", "integer overflow"},
      {"SELECT sum(x) OVER () FROM big", "integer overflow"},
      {"SELECT id FROM t WHERE x BETWEEN sum(x) OVER () AND 3", "unsupported: window functions are only allowed in SELECT columns"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.error(c.sql), c.error) << c.sql;
}

TEST_F(WindowFunctions, CancelledBeforeTheStage) {
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  EXPECT_EQ(db.query("SELECT row_number() OVER (ORDER BY k) FROM t", &flag).error().display(),
            "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace dz::sql::select_test
