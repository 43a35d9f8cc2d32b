// A bare SELECT list over a large table, its leaves read in runs on the
// pool, gives the one walk's rows in key order: whole rows, column lists
// with repeats and key columns, seeded tables around the 256-leaf threshold
// with ids of both signs, NULLs and values spilled into overflow pages; a
// read budget too small for the table leaves the runs to the one walk,
// whose error and charges it gets.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "select_fixture.hpp"
#include "sql/access/leaf_runs.hpp"
#include "sql/select/plain_projection.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/select/road_switches.hpp"
#include "sql_query/access/access_fixture.hpp"

namespace dz::sql::select_test {
namespace {

class RunsRoad {
 public:
  explicit RunsRoad(bool on) { select_road_switches().sharded_projection.store(on); }
  ~RunsRoad() { select_road_switches().sharded_projection.store(true); }
};

void fill(SelectFixture& db, int rows, uint64_t seed) {
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, name TEXT, r REAL, pad TEXT)");
  std::mt19937_64 rng(seed);
  std::vector<Row> batch;
  for (int i = 0; i < rows; ++i) {
    const int64_t id = i % 2 == 0 ? i + 1 : -(i + 1);
    const std::string pad(i % 991 == 5 ? 9000 : 150 + rng() % 100, static_cast<char>('a' + i % 26));
    batch.push_back(Row{I(id), i % 7 == 0 ? N() : I(static_cast<int64_t>(rng() % 1000) - 500),
                        T("n" + std::to_string(rng() % 50)), i % 5 == 0 ? N() : R(static_cast<double>(rng() % 997) / 7),
                        T(pad)});
  }
  db.add_rows("t", batch);
}

size_t leaf_pages(SelectFixture& db) {
  txn::ReadTxn r = db.begin_read();
  auto leaves = collect_leaf_page_ids(r, "t");
  EXPECT_TRUE(leaves.has_value());
  return leaves ? leaves->size() : 0;
}

std::string outcome(SelectFixture& db, const std::string& sql, bool runs) {
  RunsRoad road(runs);
  return query_outcome(db, sql);
}

TEST(ProjectionRuns, RunsGiveTheOneWalksRows) {
  const char* const queries[] = {"SELECT * FROM t", "SELECT pad, id, a FROM t", "SELECT a, a, name AS n FROM t",
                                 "SELECT id FROM t"};
  for (const int rows : {5'000, 9'000, 30'000}) {
    SCOPED_TRACE(rows);
    SelectFixture db;
    fill(db, rows, 17 + rows);
    const bool sharded = leaf_pages(db) >= kShardMinLeafPages;
    ASSERT_EQ(sharded, rows > 5'000) << leaf_pages(db);
    for (const char* sql : queries) {
      SCOPED_TRACE(sql);
      const std::string walked = outcome(db, sql, false);
      const uint64_t in_runs = plain_projections_in_runs();
      EXPECT_EQ(outcome(db, sql, true), walked);
      EXPECT_EQ(plain_projections_in_runs() - in_runs, sharded ? 1u : 0u);
    }
  }
}

TEST(ProjectionRuns, ABudgetTooSmallForTheRunsLeavesTheOneWalksError) {
  SelectFixture db;
  fill(db, 9'000, 3);
  ASSERT_GE(leaf_pages(db), kShardMinLeafPages);
  const TableSchema& table = *db.schema().lookup_table("t");
  for (const uint64_t limit : {uint64_t{50'000}, uint64_t{1'000'000}}) {
    SCOPED_TRACE(limit);
    std::string errors[2];
    uint64_t left[2] = {0, 0};
    for (const bool runs : {false, true}) {
      RunsRoad road(runs);
      auto budget = std::make_shared<txn::ReadBudget>();
      budget->remaining.store(limit);
      budget->per_value_limit = UINT64_MAX;
      txn::ReadTxn r = db.begin_read();
      r.set_budget(budget);
      ReadScanSource source(r);
      ThreadPool& pool = ThreadPool::global();
      auto got = execute_plain_projection(source, access_testing::parse_select("SELECT * FROM t"), table, nullptr,
                                          runs ? &pool : nullptr);
      ASSERT_FALSE(got) << "the budget covers the table";
      errors[runs] = got.error().display();
      left[runs] = budget->remaining.load();
    }
    EXPECT_EQ(errors[0], errors[1]);
    EXPECT_EQ(left[0], left[1]);
  }
}

}  // namespace
}  // namespace dz::sql::select_test
