// MIN and MAX read from an end of a tree led by their column (the table's
// for the first primary-key column, a plain index's for its first key
// column): EXPLAIN names the road, a run reads a handful of entries however
// large the table, and the values equal SQLite's and the streaming
// aggregate's, with NULLs, empty stretches and uncommitted changes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "sql/select/road_switches.hpp"
#include "sql_query/dml/dml_fixture.hpp"
#include "sqlite_oracle.hpp"

namespace dz::sql::select_test {
namespace {

using dml_testing::DmlDb;
using dml_testing::Lines;
using dml_testing::lines_of;

constexpr int kRows = 3000;

class KeyEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* ddl : {"CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, s TEXT, n TEXT COLLATE NOCASE)",
                            "CREATE INDEX t_k ON t (k)", "CREATE INDEX t_s ON t (s, k)", "CREATE INDEX t_n ON t (n)",
                            "CREATE TABLE p (region TEXT, id INTEGER, v INTEGER, PRIMARY KEY (region, id))",
                            "CREATE TABLE e (id INTEGER PRIMARY KEY, k INTEGER)", "CREATE INDEX e_k ON e (k)"}) {
      both(ddl);
    }
    std::mt19937_64 rng(58);
    auto maybe = [&](std::string v) { return rng() % 5 == 0 ? std::string("NULL") : v; };
    std::string t_rows, p_rows;
    for (int id = 1; id <= kRows; ++id) {
      t_rows += fmt::format("{}({}, {}, {}, {})", t_rows.empty() ? "" : ", ", id * 3,
                            maybe(std::to_string(static_cast<int>(rng() % 2000) - 1000)),
                            maybe(fmt::format("'s{}'", rng() % 900)), maybe(fmt::format("'{}'", "aAbB"[rng() % 4])));
      p_rows += fmt::format("{}('r{}', {}, {})", p_rows.empty() ? "" : ", ", rng() % 7, id, rng() % 100);
      if (id % 500 == 0) {
        both("INSERT INTO t VALUES " + t_rows);
        both("INSERT INTO p VALUES " + p_rows);
        t_rows.clear();
        p_rows.clear();
      }
    }
    db.commit();
  }

  void both(const std::string& sql) {
    db.ok(sql);
    lite.exec(sql);
  }

  Lines ours(const std::string& sql, bool in_write) { return in_write ? db.query_in_write(sql) : db.query(sql); }

  DmlDb db;
  Sqlite lite;
};

TEST_F(KeyEnd, ExplainNamesTheRoadAndAFewEntriesAreRead) {
  const std::string n = std::to_string(kRows);
  const std::string key_end = "MIN/MAX FROM KEY END (fused end-of-tree read) over ";
  const std::string index_end = "MIN/MAX FROM INDEX END (fused end-of-index read) over ";
  struct Case {
    std::string sql;
    std::string plan;
    uint64_t most_entries;  // across the whole statement
  } cases[] = {
      {"SELECT MAX(id) FROM t", key_end + "SCAN TABLE t rows=" + n, 1},
      {"SELECT MIN(id) AS low, MAX(id) FROM t", key_end + "SCAN TABLE t rows=" + n, 2},
      {"SELECT MAX(id) FROM t WHERE id < 4000", key_end + "SEARCH TABLE t USING PRIMARY KEY RANGE (id < 4000) of " + n + " rows", 2},
      {"SELECT MIN(id) FROM t WHERE id > 10 AND k > 0", key_end + "SEARCH TABLE t USING PRIMARY KEY RANGE (id > 10) of " + n + " rows", 20},
      {"SELECT MAX(region), MIN(region) FROM p", key_end + "SCAN TABLE p rows=" + n, 2},
      {"SELECT MAX(region) FROM p WHERE region = 'r3'", key_end + "SEARCH TABLE p USING PRIMARY KEY PREFIX (region = 'r3') of " + n + " rows", 2},
      {"SELECT MAX(k) FROM t", index_end + "SCAN TABLE t rows=" + n, 1},
      // The index's NULL entries come first: MIN steps over them.
      {"SELECT MIN(k), MAX(k) FROM t", index_end + "SCAN TABLE t rows=" + n, kRows / 5 + 300},
      {"SELECT MIN(s), MAX(s) FROM t", index_end + "SCAN TABLE t rows=" + n, kRows / 5 + 300},
      {"SELECT MAX(k) FROM e", index_end + "SCAN TABLE e rows=0", 0},
      {"SELECT MIN(id) FROM e", key_end + "SCAN TABLE e rows=0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(db.explain(c.sql), Lines{c.plan});
    const Lines want = lines_of(lite.rows(c.sql));
    uint64_t before = db.scanned_entries();
    EXPECT_EQ(db.query(c.sql), want);
    EXPECT_LE(db.scanned_entries() - before, c.most_entries);
    before = db.scanned_entries();
    EXPECT_EQ(db.query_in_write(c.sql), want);
    EXPECT_LE(db.scanned_entries() - before, c.most_entries);
  }
  // Other shapes (a NOCASE column among them) stay with the streaming
  // aggregate.
  for (const char* sql : {"SELECT MAX(n) FROM t", "SELECT MAX(id), COUNT(*) FROM t", "SELECT MAX(v) FROM p",
                          "SELECT MAX(id), MIN(k) FROM t"}) {
    SCOPED_TRACE(sql);
    const Lines plan = db.explain(sql);
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan[0].rfind("MIN/MAX", 0), std::string::npos);
  }
  // A range or an equality prefix on the index: the read starts at the
  // range's edge, and the entry there settles it.
  for (const char* sql : {"SELECT MAX(k) FROM t WHERE k < 5", "SELECT MAX(id) FROM t WHERE k = 4"}) {
    SCOPED_TRACE(sql);
    const Lines plan = db.explain(sql);
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan[0].rfind(index_end, 0), 0u) << plan[0];
    const uint64_t before = db.scanned_entries();
    EXPECT_EQ(db.query(sql), lines_of(lite.rows(sql)));
    EXPECT_LE(db.scanned_entries() - before, 2u);
  }
}

// Random bounds over committed rows and inside a write that moved the
// ends: SQLite's values and the streaming aggregate's.
TEST_F(KeyEnd, ValuesEqualSqliteAndTheStreamingAggregate) {
  std::mt19937_64 rng(5802);
  const char* shapes[] = {
      "SELECT MAX(id) FROM t WHERE id < {}",
      "SELECT MIN(id), MAX(id) FROM t WHERE id BETWEEN {} AND {} + 40",
      "SELECT MAX(id) FROM t WHERE id <= {} AND s > 's5'",
      "SELECT MIN(id) FROM t WHERE id >= {} AND k IS NULL",
      "SELECT MIN(id) FROM t WHERE id = {}",
      "SELECT MAX(region) FROM p WHERE region > 'r{}'",
      "SELECT MIN(k), MAX(k) FROM t",
      "SELECT MAX(s) FROM t LIMIT 1 OFFSET {} % 2",
  };
  for (int round = 0; round < 2; ++round) {
    const bool in_write = round == 1;
    if (in_write) {
      both("DELETE FROM t WHERE id > 8900 OR id < 30");
      both("UPDATE t SET k = NULL WHERE k > 900");
      both("INSERT INTO t VALUES (9500, -5000, 'zz', NULL), (1, NULL, NULL, NULL)");
      both("DELETE FROM p WHERE region = 'r6'");
    }
    for (int i = 0; i < 80; ++i) {
      const int bound = static_cast<int>(rng() % (kRows * 3 + 40)) - 20;
      const std::string sql = fmt::format(fmt::runtime(shapes[rng() % std::size(shapes)]), bound, bound);
      SCOPED_TRACE(sql);
      const Lines got = ours(sql, in_write);
      EXPECT_EQ(got, lines_of(lite.rows(sql)));
      select_road_switches().key_end.store(false);
      EXPECT_EQ(got, ours(sql, in_write));
      select_road_switches().key_end.store(true);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace dz::sql::select_test
