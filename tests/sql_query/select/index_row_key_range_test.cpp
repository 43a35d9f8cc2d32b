// A primary-key range beside equalities on every column of a non-unique
// index (the memory layer's `region_id = $1 AND kind = $2 AND id > $3`):
// the index's entries end with the row key, so the planner reads that
// index from the range's start in key order, visiting only the entries of
// the equalities' rows. EXPLAIN names the road, the entries visited do not
// grow with rows the equalities rule out, and rows, UPDATE and DELETE
// counts equal SQLite's over the read snapshot and inside a write.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "sql/access/execute_access_path.hpp"
#include "sql_query/dml/dml_fixture.hpp"
#include "key_order_roads.hpp"
#include "sqlite_oracle.hpp"

namespace dz::sql::select_test {
namespace {

using dml_testing::DmlDb;
using dml_testing::Lines;
using dml_testing::lines_of;

// One row in fifty of each region is an "audit" row, as in an atom table;
// (region, id) is indexed too, as the encrypted atom tables are, so the
// planner has the primary-key-ordered index of one equality to choose.
class IndexRowKeyRange : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* ddl : {"CREATE TABLE a (id INTEGER PRIMARY KEY, region INTEGER NOT NULL, kind TEXT NOT NULL, "
                            "v INTEGER, expires INTEGER)",
                            "CREATE INDEX a_rk ON a (region, kind)", "CREATE INDEX a_ri ON a (region, id)"}) {
      db.ok(ddl);
      lite.exec(ddl);
    }
    grow(0, 3000);
    db.commit();
  }

  // Rows ids [from, to): three regions, one row in fifty of a region "audit".
  void grow(int from, int to) {
    std::mt19937_64 rng(static_cast<uint64_t>(from) + 60);
    std::string values;
    for (int id = from + 1; id <= to; ++id) {
      const int region = id % 3;
      const char* kind = (id / 3) % 50 == 0 ? "audit" : ((id / 3) % 2 ? "note" : "task");
      const std::string expires = rng() % 5 == 0 ? std::to_string(rng() % 100) : "NULL";
      values += fmt::format("{}({}, {}, '{}', {}, {})", values.empty() ? "" : ", ", id, region, kind, rng() % 1000,
                            expires);
      if (id % 500 == 0 || id == to) {
        both("INSERT INTO a VALUES " + values);
        values.clear();
      }
    }
  }

  void both(const std::string& sql) {
    db.ok(sql);
    lite.exec(sql);
  }

  DmlDb db;
  Sqlite lite;
};

TEST_F(IndexRowKeyRange, ExplainNamesTheIndexAndTheWalkSkipsOtherKinds) {
  struct Case {
    std::string sql;
    Lines plan;
  } cases[] = {
      {"SELECT id FROM a WHERE region = 1 AND kind = 'audit' AND id > 0 ORDER BY id LIMIT 1000",
       {"SEARCH TABLE a USING INDEX a_rk (region = ?, kind = ?, id > ?) of 3000 rows", "KEY ORDER", "LIMIT 1000"}},
      {"SELECT id, v FROM a WHERE region = 2 AND kind = 'audit' AND (expires IS NULL OR expires > 50) AND "
       "id < 9999 ORDER BY id DESC LIMIT 1000",
       {"SEARCH TABLE a USING INDEX a_rk (region = ?, kind = ?, id < ?) of 3000 rows", "REVERSE KEY ORDER",
        "LIMIT 1000"}},
      {"SELECT id FROM a WHERE region = 0 AND kind = 'audit' AND id BETWEEN 1 AND 2999",
       {"SEARCH TABLE a USING INDEX a_rk (region = ?, kind = ?, id >= ?, id <= ?) of 3000 rows COVERING"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(db.explain(c.sql), c.plan);
    const Lines want = lines_of(lite.rows(c.sql));
    ASSERT_GE(want.size(), 10u);
    // A region's audit entries alone (20 of its 1,000 rows), and the one
    // that ends the walk.
    uint64_t before = db.scanned_entries();
    EXPECT_EQ(db.query(c.sql), want);
    EXPECT_LE(db.scanned_entries() - before, 21u);
    before = db.scanned_entries();
    EXPECT_EQ(db.query_in_write(c.sql), want);
    EXPECT_LE(db.scanned_entries() - before, 21u);
  }
  // Three times the rows, three times the audit rows: the entries visited
  // follow the audit rows, not the table.
  grow(3000, 9000);
  db.commit();
  const std::string sql = cases[0].sql;
  const Lines want = lines_of(lite.rows(sql));
  ASSERT_EQ(want.size(), 60u);
  const uint64_t before = db.scanned_entries();
  EXPECT_EQ(db.query(sql), want);
  EXPECT_LE(db.scanned_entries() - before, 61u);
}

// A fused aggregate over such a WHERE walks the table's own tree, and only
// within the key range.
TEST_F(IndexRowKeyRange, FusedAggregatesWalkOnlyTheKeyRange) {
  for (const std::string sql :
       {"SELECT count(*), sum(v) FROM a WHERE region = 1 AND kind = 'note' AND id > 2700",
        "SELECT kind, count(*), max(v) FROM a WHERE region = 2 AND kind = 'task' AND id <= 300 GROUP BY kind",
        "SELECT count(*) FROM a WHERE region = 0 AND kind = 'note' AND id > 100 AND id < 400"}) {
    SCOPED_TRACE(sql);
    const Lines want = lines_of(lite.rows(sql));
    uint64_t before = db.scanned_entries();
    EXPECT_EQ(db.query(sql), want);
    EXPECT_LE(db.scanned_entries() - before, 301u);
    before = db.scanned_entries();
    EXPECT_EQ(db.query_in_write(sql), want);
    EXPECT_LE(db.scanned_entries() - before, 301u);
  }
}

// Random reads, UPDATEs and DELETEs whose WHERE fixes the index and bounds
// the key: rows and counts equal SQLite's (and the general road's for the
// ordered reads), on committed rows and inside a write that changed them.
TEST_F(IndexRowKeyRange, RowsAndChangesEqualSqlite) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261216u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // {0} LIMIT, {1} region, {2} kind, {3} {4} key bounds, {5} a constant.
  const char* reads[] = {
      "SELECT id, v FROM a WHERE region = {1} AND kind = '{2}' AND id > {3} ORDER BY id LIMIT {0}",
      "SELECT id, v FROM a WHERE region = {1} AND kind = '{2}' AND id >= {3} ORDER BY id DESC LIMIT {0}",
      "SELECT id FROM a WHERE region = {1} AND kind = '{2}' AND id < {4} ORDER BY id DESC LIMIT {0}",
      "SELECT id FROM a WHERE region = {1} AND kind = '{2}' AND id <= {4} AND id > {3} ORDER BY id LIMIT {0}",
      "SELECT id, expires FROM a WHERE kind = '{2}' AND region = {1} AND (expires IS NULL OR expires > {5}) "
      "AND id > {3} ORDER BY id LIMIT {0}",
      "SELECT id, region, kind FROM a WHERE region = {1} AND kind = '{2}' AND id BETWEEN {3} AND {4} ORDER BY id",
      "SELECT count(*), sum(v) FROM a WHERE region = {1} AND kind = '{2}' AND id > {3}",
      "SELECT count(*) FROM a WHERE region = {1} AND kind = '{2}' AND id <= {4}",
      "SELECT id FROM a WHERE region = {1} AND kind = '{2}' AND id > {3} AND v < {5} * 10 ORDER BY v, id LIMIT {0}",
  };
  const char* changes[] = {
      "UPDATE a SET v = v + 1 WHERE region = {1} AND kind = '{2}' AND id > {3} AND id <= {4}",
      "UPDATE a SET kind = 'audit' WHERE region = {1} AND kind = '{2}' AND id < {4} AND v % 7 = 0",
      "DELETE FROM a WHERE region = {1} AND kind = '{2}' AND id >= {3} AND id < {3} + 200",
  };
  const char* kinds[] = {"audit", "note", "task", "none"};
  auto fill = [&](const char* shape) {
    const int low = pick(-5, 3200), high = low + pick(0, 3000);
    return fmt::format(fmt::runtime(shape), pick(0, 40), pick(0, 3), kinds[pick(0, 3)], low, high, pick(0, 100));
  };
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 150; ++i) {
      const std::string sql = fill(reads[pick(0, static_cast<int>(std::size(reads)) - 1)]);
      SCOPED_TRACE(sql);
      expect_on_both_roads(db, sql, round == 1, lines_of(lite.rows(sql)));
      if (HasFailure()) return;
    }
    if (round == 1) break;
    // The write that round 1 reads inside of.
    for (int i = 0; i < 12; ++i) {
      const std::string sql = fill(changes[pick(0, static_cast<int>(std::size(changes)) - 1)]);
      SCOPED_TRACE(sql);
      lite.exec(sql);
      EXPECT_EQ(db.affected(sql), std::to_string(lite.changes()));
    }
    EXPECT_TRUE(db.indexes_match_rows("a"));
  }
}

}  // namespace
}  // namespace dz::sql::select_test
