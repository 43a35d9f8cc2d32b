// The fused top-k scan (ORDER BY one or more columns with a LIMIT, the WHERE
// one pushed-down comparison): random statements over the same rows in our
// database and in SQLite (NULLs, ties, NOCASE text, rows predating an added
// column, a composite primary key) give SQLite's rows with every tie broken
// by the primary key, and exactly the general road's rows with the road
// switched off, over the committed rows and inside a write that changed
// them. EXPLAIN names the road, and a run builds values only for the few
// entries that enter its heap and decodes only the rows it returns.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "sql/access/fused_counters.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/select/road_switches.hpp"
#include "sql_query/dml/dml_fixture.hpp"
#include "sqlite_oracle.hpp"

namespace dz::sql::select_test {
namespace {

using dml_testing::DmlDb;
using dml_testing::Lines;
using dml_testing::lines_of;

constexpr int kRows = 2000;

class TopKScan : public ::testing::Test {
 protected:
  void SetUp() override {
    both("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, r REAL, s TEXT, n TEXT COLLATE NOCASE, g INTEGER)");
    both("CREATE TABLE p (region TEXT, id INTEGER, v INTEGER, w TEXT, PRIMARY KEY (region, id))");
    std::mt19937_64 rng(58);
    auto maybe = [&](std::string v) { return rng() % 8 == 0 ? std::string("NULL") : v; };
    static const char* names[] = {"ann", "Ann", "ANN", "bob", "Bob", "cy", "dee"};
    std::string t_rows, p_rows;
    for (int id = 1; id <= kRows; ++id) {
      if (id == kRows / 2) {
        flush(t_rows, p_rows);
        // Rows stored from here on carry the new column; older ones take
        // its DEFAULT.
        both("ALTER TABLE t ADD COLUMN x INTEGER DEFAULT 7");
      }
      const std::string x = id >= kRows / 2 ? ", " + maybe(std::to_string(rng() % 12)) : "";
      t_rows += fmt::format("{}({}, {}, {}, {}, {}, {}{})", t_rows.empty() ? "" : ", ", id,
                            maybe(std::to_string(static_cast<int>(rng() % 40) - 20)),
                            maybe(fmt::format("{}.5", rng() % 30)), maybe(fmt::format("'s{}'", rng() % 60)),
                            maybe(fmt::format("'{}'", names[rng() % std::size(names)])), maybe(std::to_string(rng() % 5)),
                            x);
      p_rows += fmt::format("{}('r{}', {}, {}, {})", p_rows.empty() ? "" : ", ", rng() % 6, id,
                            maybe(std::to_string(rng() % 9)), maybe(fmt::format("'w{}'", rng() % 4)));
      if (id % 500 == 0) flush(t_rows, p_rows);
    }
    flush(t_rows, p_rows);
    db.commit();
  }

  void flush(std::string& t_rows, std::string& p_rows) {
    if (t_rows.empty()) return;
    both(fmt::format("INSERT INTO t VALUES {}", t_rows));
    both(fmt::format("INSERT INTO p VALUES {}", p_rows));
    t_rows.clear();
    p_rows.clear();
  }

  void both(const std::string& sql) {
    db.ok(sql);
    lite.exec(sql);
  }

  Lines ours(const std::string& sql, bool in_write) { return in_write ? db.query_in_write(sql) : db.query(sql); }

  Lines general(const std::string& sql, bool in_write) {
    std::atomic<bool>& road = select_road_switches().topk_scan;
    road.store(false);
    Lines out = ours(sql, in_write);
    road.store(true);
    return out;
  }

  DmlDb db;
  Sqlite lite;
};

// One random ORDER BY item over the table's columns.
std::string random_key(std::mt19937_64& rng, std::span<const char* const> columns) {
  std::string item = columns[rng() % columns.size()];
  if (rng() % 2 == 0) item += " DESC";
  switch (rng() % 4) {
    case 0: item += " NULLS FIRST"; break;
    case 1: item += " NULLS LAST"; break;
    default: break;
  }
  return item;
}

TEST_F(TopKScan, RowsEqualSqliteAndTheGeneralRoad) {
  std::mt19937_64 rng(5801);
  static const char* const t_columns[] = {"a", "r", "s", "n", "g", "x", "id", "n COLLATE BINARY"};
  static const char* const t_filters[] = {"",           "WHERE a > {}",  "WHERE r <= {}.5", "WHERE s >= 's{}'",
                                          "WHERE g = {}", "WHERE x < {}", "WHERE a NOT BETWEEN 0 AND {}",
                                          "WHERE s <> 's{}'"};
  static const char* const p_columns[] = {"v", "w", "region", "id"};
  static const char* const p_filters[] = {"", "WHERE v > {}", "WHERE w = 'w{}'"};
  for (int round = 0; round < 2; ++round) {
    const bool in_write = round == 1;
    if (in_write) {
      both("DELETE FROM t WHERE id % 7 = 2");
      both("UPDATE t SET s = 's1', a = NULL WHERE id % 13 = 5");
      both("INSERT INTO t (id, a, s) VALUES (5000, 3, 'late'), (5001, NULL, NULL)");
      both("DELETE FROM p WHERE id % 5 = 1");
    }
    for (int i = 0; i < 150; ++i) {
      const bool on_p = rng() % 4 == 0;
      std::span<const char* const> columns = on_p ? std::span<const char* const>(p_columns) : t_columns;
      std::span<const char* const> filters = on_p ? std::span<const char* const>(p_filters) : t_filters;
      std::string order;
      for (size_t k = 0, n = 1 + rng() % 3; k < n; ++k) order += (k == 0 ? "" : ", ") + random_key(rng, columns);
      const std::string where = fmt::format(fmt::runtime(filters[rng() % filters.size()]), rng() % 20);
      std::string tail = fmt::format(" LIMIT {}", rng() % 30);
      if (rng() % 3 == 0) tail += fmt::format(" OFFSET {}", rng() % 12);
      const std::string select = on_p ? "SELECT region, id, v, w FROM p " : "SELECT * FROM t ";
      const std::string sql = select + where + " ORDER BY " + order + tail;
      const std::string oracle = select + where + " ORDER BY " + order + (on_p ? ", region, id" : ", id") + tail;
      SCOPED_TRACE(sql);
      const Lines plan = db.explain(sql);
      ASSERT_FALSE(plan.empty());
      EXPECT_EQ(plan[0].rfind("TOPK SCAN", 0), 0u) << plan[0];
      const Lines got = ours(sql, in_write);
      EXPECT_EQ(got, lines_of(lite.rows(oracle)));
      EXPECT_EQ(got, general(sql, in_write));
      if (HasFailure()) return;
    }
  }
}

// Texts long and short over a two-letter alphabet (and a two-byte letter),
// so that kept and stored texts share prefixes of every length and differ
// before, at and after their eighth byte, or are prefixes of each other.
TEST_F(TopKScan, LongTextsOrderAsSqliteAndTheGeneralRoad) {
  both("CREATE TABLE w (id INTEGER PRIMARY KEY, s TEXT)");
  std::mt19937_64 rng(5802);
  static const char* const letters[] = {"a", "b", "\xc3\xa9"};
  std::string rows;
  for (int id = 1; id <= 400; ++id) {
    std::string text;
    for (size_t i = 0, n = rng() % 14; i < n; ++i) text += letters[rng() % 5 == 0 ? 2 : rng() % 2];
    rows += fmt::format("{}({}, '{}')", rows.empty() ? "" : ", ", id, text);
  }
  both("INSERT INTO w VALUES " + rows);
  db.commit();
  for (const char* direction : {"", " DESC"}) {
    for (int k : {1, 7, 40}) {
      const std::string sql = fmt::format("SELECT id, s FROM w WHERE s <> 'ab' ORDER BY s{} LIMIT {}", direction, k);
      SCOPED_TRACE(sql);
      EXPECT_EQ(db.explain(sql).at(0).rfind("TOPK SCAN", 0), 0u);
      const Lines got = ours(sql, false);
      EXPECT_EQ(got, lines_of(lite.rows(fmt::format("SELECT id, s FROM w WHERE s <> 'ab' ORDER BY s{}, id LIMIT {}",
                                                    direction, k))));
      EXPECT_EQ(got, general(sql, false));
    }
  }
}

// The bench's shape: every row passes the filter, yet values are built only
// for the entries that enter the heap, the filter tested only on entries
// that might, and only the returned rows decoded.
// A filter whose test can overflow is tested on every entry, also on those
// that sort after the kept ones, so the statement fails as the WHERE does.
TEST_F(TopKScan, AnOverflowingFilterFailsWhereverItsRowSorts) {
  db.ok("UPDATE t SET a = 9223372036854775807, s = 'zz' WHERE id = 1500");
  const std::string q = "SELECT id FROM t WHERE a + 1 > 0 ORDER BY s, id LIMIT 3";
  EXPECT_EQ(db.explain(q),
            (Lines{"TOPK SCAN (fused scan+filter+sort+limit) over SCAN TABLE t rows=" + std::to_string(kRows), "LIMIT"}));
  EXPECT_EQ(db.error(q), "integer overflow");
  EXPECT_EQ(db.error("SELECT id FROM t WHERE a + 1 > 0 ORDER BY s DESC, id LIMIT 3"), "integer overflow");
}

TEST_F(TopKScan, DecodesOnlyWhatEntersTheHeap) {
  const std::string n = std::to_string(kRows);
  struct Case {
    const char* sql;
    size_t returned;
  } cases[] = {{"SELECT id, a, s FROM t WHERE g >= 0 ORDER BY s, id LIMIT 10", 10},
               {"SELECT * FROM t ORDER BY r DESC, a, n LIMIT 5 OFFSET 5", 5},
               {"SELECT * FROM p WHERE v > 2 ORDER BY w DESC, v LIMIT 10", 10}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    FusedCounters& c = fused_counters();
    const uint64_t values = c.topk_sort_values.load(), rows = c.topk_rows_decoded.load();
    const uint64_t tests = c.topk_filter_tests.load();
    EXPECT_EQ(db.query(k.sql).size(), k.returned);
    EXPECT_EQ(c.topk_rows_decoded.load() - rows, 10u);
    EXPECT_LE(c.topk_sort_values.load() - values, 200u);
    // Once the heap is full an entry that sorts after its greatest is
    // passed over before its filter is tested.
    EXPECT_LE(c.topk_filter_tests.load() - tests, 300u);
  }
  EXPECT_EQ(db.explain("SELECT id, a, s FROM t WHERE g >= 0 ORDER BY s, id LIMIT 10"),
            (Lines{"TOPK SCAN (fused scan+filter+sort+limit) over SCAN TABLE t rows=" + n, "LIMIT"}));
}

}  // namespace
}  // namespace dz::sql::select_test
