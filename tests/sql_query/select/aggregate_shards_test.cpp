// The sharded streaming aggregate: at 255 leaf pages the scan stays on the
// calling thread, from 256 on it runs in chunks on the pool; with pools of
// 1, 2 and 8 threads the rows equal the sequential fused road and the
// general road, down to which of two NOCASE-equal names MIN keeps and
// totals that leave the 64-bit range between chunks. Merging chunk states
// follows the sequential rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <random>

#include "base/thread_pool.hpp"
#include "select_fixture.hpp"
#include "sql/access/aggregate_state.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/select/aggregate_shards.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql::select_test {
namespace {

const char* kQueries[] = {
    "SELECT COUNT(*), COUNT(a), SUM(a), MIN(a), MAX(a), MIN(name), MAX(name) FROM t",
    "SELECT SUM(a), MIN(name) FROM t LIMIT 1 OFFSET 0",
    "SELECT SUM(a) FROM t WHERE a > 5",
    "SELECT COUNT(*) FROM t OFFSET 1",
};

class Roads {
 public:
  ~Roads() { use(nullptr, true, true); }
  static void use(ThreadPool* pool, bool sharded, bool fused) {
    SelectRoadSwitches& s = select_road_switches();
    s.shard_pool.store(pool);
    s.sharded_aggregate.store(sharded);
    s.stream_aggregate.store(fused);
    s.count_star.store(fused);
  }
};

size_t leaf_pages(SelectFixture& db) {
  txn::ReadTxn r = db.begin_read();
  auto leaves = collect_leaf_page_ids(r, "t");
  EXPECT_TRUE(leaves.has_value());
  return leaves ? leaves->size() : 0;
}

// Whether the sharded road takes the statement (it declines below 256
// leaf pages and for plans it cannot merge).
bool shards(SelectFixture& db, std::string_view sql, ThreadPool& pool) {
  Statement st = *parse_sql(sql, false);
  const SelectStmt& s = *std::get<Box<SelectStmt>>(std::get<SelectQuery>(st.v).body.v);
  const TableSchema& table = *db.schema().lookup_table("t");
  auto plan = plan_stream_aggregate(s, table, nullptr);
  EXPECT_TRUE(plan && *plan) << sql;
  txn::ReadTxn r = db.begin_read();
  auto result = execute_sharded_aggregate(r, **plan, s, table, pool);
  // An error (an overflowing total) comes from a scan that ran.
  return !result || result->has_value();
}

Row random_row(std::mt19937_64& rng, int64_t id) {
  static const char* names[] = {"Ann", "ann", "ANN", "bob", "Bob"};
  // Large values in pairs 1000 rows apart: running totals leave the 64-bit
  // range inside and across chunks and come back.
  Value a = id % 2000 == 1 ? I(INT64_MAX) : id % 2000 == 1001 ? I(-INT64_MAX)
          : rng() % 10 == 0 ? N() : I(static_cast<int64_t>(rng() % 20) - 5);
  return {I(id), a, rng() % 9 == 0 ? N() : T(names[rng() % std::size(names)]), T(std::string(120, 'p'))};
}

TEST(AggregateShards, EqualTheSequentialAndGeneralRoadsAroundTheThreshold) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  SelectFixture db;
  std::vector<Row> rows;
  int64_t id = 0;
  for (; id < 9000; ++id) rows.push_back(random_row(rng, id + 1));
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, name TEXT COLLATE NOCASE, pad TEXT)", rows);
  ASSERT_LT(leaf_pages(db), kShardMinLeafPages) << "the padding no longer fills pages as planned";
  ThreadPool one(1), two(2), eight(8);
  Roads restore;
  bool saw_255 = false;
  bool saw_256 = false;
  while (!saw_256) {
    const size_t leaves = leaf_pages(db);
    if ((leaves == kShardMinLeafPages - 1 && !saw_255) || leaves >= kShardMinLeafPages) {
      const bool sharded = leaves >= kShardMinLeafPages;
      saw_255 = saw_255 || !sharded;
      saw_256 = sharded;
      EXPECT_EQ(shards(db, kQueries[0], two), sharded) << leaves << " leaf pages";
      EXPECT_EQ(shards(db, kQueries[2], two), sharded) << "a WHERE a byte filter answers shards too";
      EXPECT_FALSE(shards(db, "SELECT SUM(a) FROM t WHERE a * 2 > 5", two)) << "no byte filter answers this WHERE";
      EXPECT_FALSE(shards(db, kQueries[0], one)) << "one thread never shards";
      for (const char* sql : kQueries) {
        Roads::use(nullptr, true, false);
        const std::string general = query_outcome(db, sql);
        Roads::use(&one, true, true);
        EXPECT_EQ(query_outcome(db, sql), general) << leaves << " leaf pages, 1 thread: " << sql;
        Roads::use(&two, true, true);
        EXPECT_EQ(query_outcome(db, sql), general) << leaves << " leaf pages, 2 threads: " << sql;
        Roads::use(&eight, true, true);
        EXPECT_EQ(query_outcome(db, sql), general) << leaves << " leaf pages, 8 threads: " << sql;
      }
      Roads::use(nullptr, true, true);
    }
    // Far from the threshold whole pages' worth of rows at once, then a few.
    const size_t batch = leaves + 2 < kShardMinLeafPages ? (kShardMinLeafPages - 2 - leaves) * 20 + 3 : 3;
    std::vector<Row> more;
    for (size_t k = 0; k < batch; ++k) more.push_back(random_row(rng, ++id + 1));
    db.add_rows("t", more);
  }
  EXPECT_TRUE(saw_255) << "the table went from below 255 to 256 leaf pages in one step";
}

TEST(AggregateShards, CancelledScanStops) {
  SelectFixture db;
  std::vector<Row> rows;
  std::mt19937_64 rng(7);
  for (int64_t id = 1; id <= 16000; ++id) rows.push_back(random_row(rng, id));
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, name TEXT COLLATE NOCASE, pad TEXT)", rows);
  ASSERT_GE(leaf_pages(db), kShardMinLeafPages);
  ThreadPool two(2);
  Roads restore;
  Roads::use(&two, true, true);
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  EXPECT_EQ(db.query("SELECT SUM(a) FROM t", &flag).error().display(), "storage error: the operation was cancelled");
}

TEST(AggregateShards, MergingFollowsTheSequentialRules) {
  AggregateState months(AggregateKind::Sum, Collation::Binary);
  ASSERT_TRUE(months.add_cell(Value::interval(2147483000, 0, 0)).has_value());
  AggregateState more(AggregateKind::Sum, Collation::Binary);
  ASSERT_TRUE(more.add_cell(Value::interval(1000, 0, 0)).has_value());
  EXPECT_EQ(months.merge(more).error().display(), "invalid value: interval out of range");

  AggregateState high(AggregateKind::Sum, Collation::Binary);
  AggregateState low(AggregateKind::Sum, Collation::Binary);
  ASSERT_TRUE(high.add_cell(I(INT64_MAX)).has_value());
  ASSERT_TRUE(high.add_cell(I(INT64_MAX)).has_value());
  ASSERT_TRUE(low.add_cell(I(-INT64_MAX)).has_value());
  ASSERT_TRUE(high.merge(low).has_value());
  EXPECT_EQ(render(Row{*high.finish()}), "9223372036854775807");
  AggregateState empty(AggregateKind::Sum, Collation::Binary);
  ASSERT_TRUE(empty.merge(AggregateState(AggregateKind::Sum, Collation::Binary)).has_value());
  EXPECT_TRUE(empty.finish()->is_null());

  AggregateState first(AggregateKind::Min, Collation::NoCase);
  AggregateState second(AggregateKind::Min, Collation::NoCase);
  ASSERT_TRUE(first.add_cell(T("ann")).has_value());
  ASSERT_TRUE(second.add_cell(T("Ann")).has_value());
  ASSERT_TRUE(first.merge(second).has_value());
  EXPECT_EQ(render(Row{*first.finish()}), "ann");
}

}  // namespace
}  // namespace dz::sql::select_test
