// The sharded fused scans with a WHERE: counts, aggregates and GROUP BY over
// a filter answered on the stored bytes give the rows of the one-walk road on
// random tables around the 256-leaf threshold; a damaged page in two runs
// gives the error the one walk meets first; a read budget is charged and
// refused as the one walk charges and refuses it; the runs read exactly the
// pages the one walk reads, nearly all of them side by side (in vector lanes
// or interleaved pairs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "base/thread_pool.hpp"
#include "select_fixture.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/select/aggregate_shards.hpp"
#include "sql/select/fused_road.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/select/road_switches.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/crypto/sha256_batch.hpp"
#include "storage/frame.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/manager.hpp"

namespace dz::sql::select_test {
namespace {

constexpr const char* kTable =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, g INTEGER, r REAL, name TEXT COLLATE NOCASE, pad TEXT)";

class Roads {
 public:
  ~Roads() { use(nullptr, true); }
  static void use(ThreadPool* pool, bool sharded) {
    SelectRoadSwitches& s = select_road_switches();
    s.shard_pool.store(pool);
    s.sharded_aggregate.store(sharded);
  }
};

size_t leaf_pages(SelectFixture& db) {
  txn::ReadTxn r = db.begin_read();
  auto leaves = collect_leaf_page_ids(r, "t");
  EXPECT_TRUE(leaves.has_value());
  return leaves ? leaves->size() : 0;
}

// Whether the sharded road answers the statement on its own.
bool shards(SelectFixture& db, const std::string& sql, ThreadPool& pool) {
  Statement st = *parse_sql(sql, false);
  const SelectStmt& s = *std::get<Box<SelectStmt>>(std::get<SelectQuery>(st.v).body.v);
  const TableSchema& table = *db.schema().lookup_table("t");
  txn::ReadTxn r = db.begin_read();
  if (!s.group_by.empty()) {
    auto plan = plan_stream_group_by(s, table);
    EXPECT_TRUE(plan && *plan) << sql;
    if (!plan || !*plan) return false;
    auto result = execute_sharded_group_by(r, **plan, s, table, pool);
    return !result || result->has_value();
  }
  auto plan = plan_stream_aggregate(s, table, nullptr);
  EXPECT_TRUE(plan && *plan) << sql;
  if (!plan || !*plan) return false;
  auto result = execute_sharded_aggregate(r, **plan, s, table, pool);
  return !result || result->has_value();
}

Row random_row(std::mt19937_64& rng, int64_t id, size_t pad) {
  static const char* names[] = {"Ann", "ann", "ANN", "bob", "Bob", "cy"};
  Value a = rng() % 8 == 0 ? N() : I(static_cast<int64_t>(rng() % 2001));
  Value g = rng() % 11 == 0 ? N() : I(static_cast<int64_t>(rng() % 13));
  Value r = rng() % 7 == 0 ? N() : R(static_cast<double>(rng() % 100000) / 7.0);
  Value name = rng() % 9 == 0 ? N() : T(names[rng() % std::size(names)]);
  return {I(id), a, g, r, name, T(std::string(pad, 'p'))};
}

// A table of about `leaves` leaf pages (rows of 120 padding bytes fill a
// leaf with about 36).
void fill(SelectFixture& db, std::mt19937_64& rng, size_t rows) {
  std::vector<Row> all;
  for (size_t i = 0; i < rows; ++i) all.push_back(random_row(rng, static_cast<int64_t>(i) + 1, 100 + rng() % 40));
  db.create_table(kTable, all);
}

TEST(FusedShards, FilteredScansEqualTheOneWalkOnRandomTables) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261216u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  ThreadPool eight(8);
  Roads restore;
  bool below = false, above = false;
  for (size_t rows : {8600, 9300, 9700, 14000}) {
    SelectFixture db;
    fill(db, rng, rows);
    const size_t leaves = leaf_pages(db);
    const bool sharded = leaves >= kShardMinLeafPages;
    below = below || !sharded;
    above = above || sharded;
    for (int q = 0; q < 6; ++q) {
      // Non-negative constants: a negative one is a minus applied to a
      // literal, which no byte filter takes.
      const int64_t c = static_cast<int64_t>(rng() % 2001);
      const int64_t lo = static_cast<int64_t>(rng() % 1000);
      const std::string cs = std::to_string(c);
      // Each shape the runs take, then two they leave to the one walk
      // (a REAL total, a WHERE no byte filter answers).
      const std::vector<std::pair<std::string, bool>> cases = {
          {"SELECT COUNT(*) FROM t WHERE a > " + cs, true},
          {"SELECT COUNT(*) FROM t WHERE a IS NULL OR g = " + std::to_string(c % 13), true},
          {"SELECT COUNT(*), COUNT(name), SUM(a), MIN(a), MAX(a), MIN(name), MAX(name) FROM t WHERE a BETWEEN " +
               std::to_string(lo) + " AND " + cs,
           true},
          {"SELECT MIN(name), SUM(g) FROM t WHERE r < " + std::to_string(rng() % 15000), true},
          {"SELECT g, COUNT(*), SUM(a), MIN(a), MAX(a) FROM t GROUP BY g", true},
          {"SELECT g, COUNT(a), MAX(a) FROM t GROUP BY g ORDER BY 2 DESC, 1", true},
          {"SELECT SUM(r) FROM t WHERE a > " + cs, false},
          {"SELECT COUNT(*), SUM(a) FROM t WHERE a * 2 > " + cs, false},
      };
      for (const auto& [sql, shardable] : cases) {
        Roads::use(&eight, false);
        const std::string one_walk = query_outcome(db, sql);
        Roads::use(&eight, true);
        EXPECT_EQ(query_outcome(db, sql), one_walk) << leaves << " leaf pages: " << sql;
        EXPECT_EQ(shards(db, sql, eight), sharded && shardable) << leaves << " leaf pages: " << sql;
      }
    }
  }
  EXPECT_TRUE(below && above) << "the sizes no longer straddle the threshold";
}

// Flips a byte of a page's stored frame, so that its tag no longer matches.
void damage(SelectFixture& db, storage::PageId id) {
  txn::ReadTxn r = db.begin_read();
  storage::PageIo& io = r.manager().io();
  const uint64_t at = storage::frame_offset(id) + storage::kFrameSize / 2;
  uint8_t byte = 0;
  ASSERT_TRUE(io.read_at(at, std::span<uint8_t>(&byte, 1)));
  byte ^= 0x5A;
  ASSERT_TRUE(io.write_at(at, std::span<const uint8_t>(&byte, 1)));
}

TEST(FusedShards, DamagedPagesInTwoRunsGiveTheOneWalksFirstError) {
  std::mt19937_64 rng(29);
  ThreadPool eight(8);
  Roads restore;
  // Pages by their place among the leaves: far apart, neighbours in one
  // run, the later page in key order damaged in an earlier run's place.
  for (const auto& [first, second] : {std::pair{0.25, 0.7}, std::pair{0.4, 0.402}, std::pair{0.95, 0.004}}) {
    SelectFixture db;
    fill(db, rng, 24000);
    txn::ReadTxn r = db.begin_read();
    auto leaves = collect_leaf_page_ids(r, "t");
    ASSERT_TRUE(leaves && leaves->size() > 500);
    damage(db, (*leaves)[static_cast<size_t>(first * static_cast<double>(leaves->size()))]);
    damage(db, (*leaves)[static_cast<size_t>(second * static_cast<double>(leaves->size()))]);
    for (const char* sql : {"SELECT COUNT(*) FROM t WHERE a > 0", "SELECT g, SUM(a) FROM t WHERE a < 5 GROUP BY g"}) {
      Roads::use(&eight, false);
      const std::string one_walk = query_outcome(db, sql);
      ASSERT_EQ(one_walk.rfind("error: ", 0), 0u) << one_walk;
      Roads::use(&eight, true);
      EXPECT_EQ(query_outcome(db, sql), one_walk) << sql;
      // Again: the failed runs pooled the pages they read well.
      EXPECT_EQ(query_outcome(db, sql), one_walk) << sql;
    }
  }
}

TEST(FusedShards, ReadBudgetIsChargedAsTheOneWalkChargesIt) {
  std::mt19937_64 rng(37);
  SelectFixture db;
  fill(db, rng, 14000);
  ASSERT_GE(leaf_pages(db), kShardMinLeafPages);
  ThreadPool eight(8);
  Roads restore;
  Roads::use(&eight, true);
  for (const char* sql : {"SELECT COUNT(*), SUM(a) FROM t WHERE a > 100", "SELECT COUNT(*) FROM t WHERE a > 100"}) {
    SCOPED_TRACE(sql);
    Statement st = *parse_sql(sql, false);
    const SelectStmt& s = *std::get<Box<SelectStmt>>(std::get<SelectQuery>(st.v).body.v);
    const TableSchema& table = *db.schema().lookup_table("t");
    struct Outcome {
      std::string rows;
      uint64_t left = 0;
      bool sharded = false;
    };
    // The fused road on a fresh snapshot under a budget of `remaining`;
    // `sharded`: whether the runs answered it.
    auto run = [&](bool shard, uint64_t remaining, uint64_t per_value) {
      select_road_switches().sharded_aggregate.store(shard);
      txn::ReadTxn r = db.begin_read();
      auto budget = std::make_shared<txn::ReadBudget>();
      budget->remaining = remaining;
      budget->per_value_limit = per_value;
      r.set_budget(budget);
      Outcome out;
      const uint64_t rejected = scan_filter_rejected_entries().load();
      auto got = execute_fused_road(r, s, table, nullptr);
      if (!got) {
        out.rows = "error: " + got.error().display();
      } else if (*got) {
        for (const std::string& row : render((*got)->rows)) out.rows += row + ";";
      }
      out.rows += " rejected " + std::to_string(scan_filter_rejected_entries().load() - rejected);
      out.left = budget->remaining.load();
      if (shard) {
        txn::ReadTxn again = db.begin_read();
        auto fresh = std::make_shared<txn::ReadBudget>();
        fresh->remaining = remaining;
        fresh->per_value_limit = per_value;
        again.set_budget(fresh);
        auto plan = plan_stream_aggregate(s, table, nullptr);
        auto direct = execute_sharded_aggregate(again, **plan, s, table, eight);
        out.sharded = direct && direct->has_value();
      }
      return out;
    };
    constexpr uint64_t kLarge = uint64_t{1} << 40;
    const uint64_t total = kLarge - run(false, kLarge, 1 << 20).left;
    ASSERT_GT(total, 100000u);
    for (const auto& [remaining, per_value, sharded] :
         {std::tuple{kLarge, uint64_t{1} << 20, true}, std::tuple{total, uint64_t{1} << 20, true},
          std::tuple{total - 1, uint64_t{1} << 20, false}, std::tuple{total / 2, uint64_t{1} << 20, false},
          std::tuple{kLarge, uint64_t{60}, false}}) {
      SCOPED_TRACE("budget " + std::to_string(remaining) + ", per value " + std::to_string(per_value));
      const Outcome one_walk = run(false, remaining, per_value);
      const Outcome runs = run(true, remaining, per_value);
      EXPECT_EQ(runs.rows, one_walk.rows);
      EXPECT_EQ(runs.left, one_walk.left);
      EXPECT_EQ(runs.sharded, sharded);
    }
  }
}

struct Reads {
  uint64_t frames = 0, in_lanes = 0;
  std::string rows;
};

Reads count_reads(bool sharded, bool read_ahead) {
  std::mt19937_64 rng(31);
  SelectFixture db;
  fill(db, rng, 24000);
  txn::FrameReadAhead::set_enabled(read_ahead);
  select_road_switches().sharded_aggregate.store(sharded);
  const uint64_t frames = storage::BufferPool::frames_read();
  const uint64_t lanes = txn::FrameReadAhead::frames_in_batches();
  Reads out;
  out.rows = query_outcome(db, "SELECT COUNT(*) FROM t WHERE a > 10");
  out.frames = storage::BufferPool::frames_read() - frames;
  out.in_lanes = txn::FrameReadAhead::frames_in_batches() - lanes;
  txn::FrameReadAhead::set_enabled(true);
  select_road_switches().sharded_aggregate.store(true);
  return out;
}

TEST(FusedShards, RunsReadTheOneWalksPagesInLanes) {
  Roads restore;
  ThreadPool eight(8);
  Roads::use(&eight, true);
  const Reads one_walk = count_reads(false, true);
  const Reads direct = count_reads(true, false);
  const Reads runs = count_reads(true, true);
  EXPECT_EQ(runs.rows, one_walk.rows);
  EXPECT_EQ(direct.rows, one_walk.rows);
  // About 650 leaves behind a 64-page buffer pool.
  EXPECT_GT(one_walk.frames, 500u);
  EXPECT_EQ(direct.frames, one_walk.frames);
  EXPECT_EQ(runs.frames, one_walk.frames);
  EXPECT_EQ(direct.in_lanes, 0u);
  if (storage::sha256_batch::widest_for(2) != 0) {
    // Most of them: the branches, the pages another run pooled first and
    // the groups that contention left too small for a batch are read one
    // by one, how many depending on the threads' timing (under a loaded
    // machine up to a tenth of the frames).
    EXPECT_GE(runs.in_lanes * 4, runs.frames * 3) << runs.in_lanes << " of " << runs.frames;
  } else {
    EXPECT_EQ(runs.in_lanes, 0u);
  }
}

}  // namespace
}  // namespace dz::sql::select_test
