// Reads that follow a tree's key order for ORDER BY ... LIMIT, forward and
// backward (primary key, key prefix, range, secondary index), and fused
// aggregates bounded by the WHERE's key range: EXPLAIN names the road, the
// entries read stay near what the statement needs instead of the table, and
// the rows equal SQLite's and those of the general road (the key-order
// switch off), over the read snapshot and inside a write transaction.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <random>

#include "sql/access/execute_access_path.hpp"
#include "sql/eval/value_text.hpp"
#include "sql_query/dml/dml_fixture.hpp"
#include "key_order_roads.hpp"
#include "sqlite_oracle.hpp"

namespace dz::sql::select_test {
namespace {

using dml_testing::DmlDb;
using dml_testing::Lines;
using dml_testing::lines_of;

constexpr int kRows = 3000;

// The same rows in our database and in SQLite: t keyed by id with an index
// on (k, ts), NULLs in both; p keyed by (region, id).
class KeyOrderReads : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* ddl : {"CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, ts INTEGER, s TEXT)",
                            "CREATE TABLE p (region TEXT, id INTEGER, v INTEGER, PRIMARY KEY (region, id))"}) {
      db.ok(ddl);
      lite.exec(ddl);
    }
    db.ok("CREATE INDEX t_k ON t (k, ts)");
    lite.exec("CREATE INDEX t_k ON t (k, ts)");
    std::mt19937_64 rng(58);
    auto maybe = [&](int v) { return rng() % 9 == 0 ? std::string("NULL") : std::to_string(v); };
    std::string t_rows, p_rows;
    for (int id = 1; id <= kRows; ++id) {
      t_rows += fmt::format("{}({}, {}, {}, 's{}')", t_rows.empty() ? "" : ", ", id, maybe(static_cast<int>(rng() % 10)),
                            maybe(static_cast<int>(rng() % 500)), rng() % 26);
      p_rows += fmt::format("{}('r{}', {}, {})", p_rows.empty() ? "" : ", ", id % 10, id, rng() % 100);
      if (id % 500 == 0) {
        for (auto [table, values] : {std::pair{"t", &t_rows}, std::pair{"p", &p_rows}}) {
          const std::string insert = fmt::format("INSERT INTO {} VALUES {}", table, *values);
          db.ok(insert);
          lite.exec(insert);
          values->clear();
        }
      }
    }
    db.commit();
  }

  // Applies a statement to both databases inside the open write transaction.
  void both(const std::string& sql) {
    db.ok(sql);
    lite.exec(sql);
  }

  DmlDb db;
  Sqlite lite;
};

TEST_F(KeyOrderReads, ExplainNamesTheRoadAndTheReadStopsEarly) {
  const std::string n = std::to_string(kRows);
  struct Case {
    std::string sql;
    Lines plan;
    uint64_t most_entries;  // the entries one run may visit
    std::string oracle = {};  // the same with every tie broken, where ties leave the order open
  } cases[] = {
      {"SELECT id FROM t WHERE id > 0 ORDER BY id LIMIT 5",
       {"SEARCH TABLE t USING PRIMARY KEY RANGE (id > 0) of " + n + " rows", "KEY ORDER", "LIMIT 5"}, 6},
      {"SELECT id FROM t WHERE id > 0 ORDER BY id DESC LIMIT 5",
       {"SEARCH TABLE t USING PRIMARY KEY RANGE (id > 0) of " + n + " rows", "REVERSE KEY ORDER", "LIMIT 5"}, 6},
      {"SELECT id, s FROM t WHERE id <= 2000 AND s <> 's3' ORDER BY id DESC LIMIT 4 OFFSET 3",
       {"SEARCH TABLE t USING PRIMARY KEY RANGE (id <= 2000) of " + n + " rows", "REVERSE KEY ORDER", "OFFSET 3",
        "LIMIT 4"},
       40},
      {"SELECT * FROM t ORDER BY id DESC LIMIT 4",
       {"TOPK SCAN (fused reverse key-order scan+filter+limit) over SCAN TABLE t rows=" + n, "LIMIT"}, 5},
      {"SELECT * FROM t ORDER BY id LIMIT 4",
       {"TOPK SCAN (fused key-order scan+filter+limit) over SCAN TABLE t rows=" + n, "LIMIT"}, 5},
      {"SELECT * FROM p WHERE region = 'r3' ORDER BY id DESC LIMIT 1",
       {"SEARCH TABLE p USING PRIMARY KEY PREFIX (region = 'r3') of " + n + " rows", "REVERSE KEY ORDER", "LIMIT 1"}, 2},
      {"SELECT id, ts FROM t WHERE k = 3 ORDER BY ts DESC LIMIT 3",
       {"SEARCH TABLE t USING INDEX t_k (k = ?) of " + n + " rows", "REVERSE KEY ORDER", "LIMIT 3"}, 33,
       "SELECT id, ts FROM t WHERE k = 3 ORDER BY ts DESC, id LIMIT 3"},
      {"SELECT id, ts FROM t WHERE k = 3 AND ts < 250 ORDER BY ts DESC, id DESC LIMIT 3",
       {"SEARCH TABLE t USING INDEX t_k (k = ?, ts < ?) of " + n + " rows", "REVERSE KEY ORDER", "LIMIT 3"}, 33},
      {"SELECT id, ts FROM t WHERE k = 3 ORDER BY k, ts LIMIT 3",
       {"SEARCH TABLE t USING INDEX t_k (k = ?) of " + n + " rows", "KEY ORDER", "LIMIT 3"}, 33},
      {"SELECT count(*) FROM t WHERE id > " + std::to_string(kRows - 10),
       {"STREAM AGGREGATE (fused scan+aggregate) over SEARCH TABLE t USING PRIMARY KEY RANGE (id > " +
        std::to_string(kRows - 10) + ") of " + n + " rows"},
       11},
      {"SELECT k, count(*), sum(ts) FROM t WHERE id >= " + std::to_string(kRows - 20) + " GROUP BY k",
       {"STREAM GROUP BY (fused scan+group) over SEARCH TABLE t USING PRIMARY KEY RANGE (id >= " +
        std::to_string(kRows - 20) + ") of " + n + " rows"},
       22},
      {"SELECT sum(v), count(*) FROM p WHERE region = 'r3'",
       {"STREAM AGGREGATE (fused scan+aggregate) over SEARCH TABLE p USING PRIMARY KEY PREFIX (region = 'r3') of " + n +
        " rows"},
       kRows / 10 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(db.explain(c.sql), c.plan);
    const Lines want = lines_of(lite.rows(c.oracle.empty() ? c.sql : c.oracle));
    uint64_t before = db.scanned_entries();
    EXPECT_EQ(db.query(c.sql), want);
    EXPECT_LE(db.scanned_entries() - before, c.most_entries);
    before = db.scanned_entries();
    EXPECT_EQ(db.query_in_write(c.sql), want);
    EXPECT_LE(db.scanned_entries() - before, c.most_entries);
  }
}

// Random statements of every served shape, with NULLs, extra conjuncts and
// offsets: our rows equal SQLite's (the ORDER BY completed by the primary
// key, ascending as a sort keeps ties, where ties would leave the order
// open) and the general road's, on the committed rows and inside a write
// that changed them.
TEST_F(KeyOrderReads, RowsEqualSqliteAndTheGeneralRoad) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  struct Shape {
    const char* ours;    // {0} {1} {2}: LIMIT, OFFSET, a constant
    const char* oracle;  // the same with every tie broken
  };
  const Shape shapes[] = {
      {"SELECT id, s FROM t WHERE id > {2} ORDER BY id DESC LIMIT {0} OFFSET {1}", nullptr},
      {"SELECT id, s FROM t WHERE id < {2} ORDER BY id LIMIT {0} OFFSET {1}", nullptr},
      {"SELECT id, s FROM t WHERE id BETWEEN {2} AND {2} + 300 AND s > 's5' ORDER BY id DESC LIMIT {0}", nullptr},
      {"SELECT * FROM t ORDER BY id DESC LIMIT {0} OFFSET {1}", nullptr},
      {"SELECT id FROM t WHERE s = 's7' ORDER BY id DESC LIMIT {0}", nullptr},
      {"SELECT id FROM t WHERE k > 4 AND s < 's9' ORDER BY id DESC LIMIT {0}", nullptr},
      {"SELECT region, id, v FROM p WHERE region = 'r{1}' ORDER BY id DESC LIMIT {0}", nullptr},
      {"SELECT region, id, v FROM p WHERE region = 'r{1}' AND id < {2} ORDER BY region DESC, id DESC LIMIT {0}",
       nullptr},
      {"SELECT id, ts FROM t WHERE k = {1} ORDER BY ts DESC LIMIT {0}",
       "SELECT id, ts FROM t WHERE k = {1} ORDER BY ts DESC, id LIMIT {0}"},
      {"SELECT id, ts FROM t WHERE k = {1} ORDER BY ts LIMIT {0} OFFSET {1}",
       "SELECT id, ts FROM t WHERE k = {1} ORDER BY ts, id LIMIT {0} OFFSET {1}"},
      {"SELECT id, ts, s FROM t WHERE k = {1} AND ts > {2} % 500 AND s <> 's1' ORDER BY ts DESC, id DESC LIMIT {0}",
       nullptr},
      {"SELECT id FROM t WHERE k = {1} AND ts = {2} % 500 ORDER BY id DESC LIMIT {0}", nullptr},
      {"SELECT count(*), sum(ts), min(s) FROM t WHERE id > {2}", nullptr},
      {"SELECT count(*) FROM t WHERE id <= {2}", nullptr},
      {"SELECT k, count(*), sum(ts) FROM t WHERE id > {2} GROUP BY k ORDER BY k", nullptr},
      {"SELECT count(*), max(v) FROM p WHERE region = 'r{1}'", nullptr},
  };
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // Inside a write that moved rows around: its own pages are read.
      both(fmt::format("DELETE FROM t WHERE id % 7 = {}", pick(0, 6)));
      both(fmt::format("UPDATE t SET ts = ts + 1, k = {} WHERE id % 11 = 3", pick(0, 9)));
      both(fmt::format("INSERT INTO t VALUES ({}, 3, 499, 'late'), ({}, NULL, 1, 'late')", kRows + 1, kRows + 2));
      both("DELETE FROM p WHERE id % 5 = 1");
    }
    for (int i = 0; i < 120; ++i) {
      const Shape& shape = shapes[pick(0, static_cast<int>(std::size(shapes)) - 1)];
      const int limit = pick(0, 40), offset = pick(0, 9), constant = pick(-5, kRows + 5);
      const std::string ours = fmt::format(fmt::runtime(shape.ours), limit, offset, constant);
      const std::string oracle =
          shape.oracle != nullptr ? fmt::format(fmt::runtime(shape.oracle), limit, offset, constant) : ours;
      SCOPED_TRACE(ours);
      expect_on_both_roads(db, ours, round == 1, lines_of(lite.rows(oracle)));
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace dz::sql::select_test
