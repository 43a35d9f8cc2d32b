// The ANN build's rows collected in runs of leaves on the pool are the one
// walk's, field for field: the vectors bit for bit in key order, the row ids,
// each filter column's codes and dictionary (codes in order of first
// appearance over the whole table, though each run codes its own values
// first), the rows without a distance (NULL and zero vectors under cosine)
// and the first row of a wrong width. Seeded tables around the 256-leaf
// threshold, with filter values that first appear late in the table, ids of
// both signs and rows that hold an overflow value; a read budget too small
// for the table leaves the runs to the one walk, which reports its error.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "select_fixture.hpp"
#include "sql/access/ann/ann_build_rows.hpp"
#include "sql/access/leaf_runs.hpp"
#include "sql/access/scan_source.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql::select_test {
namespace {

constexpr uint16_t kDim = 8;

class RunsRoad {
 public:
  explicit RunsRoad(bool on) { ann_build_runs_switch().store(on); }
  ~RunsRoad() { ann_build_runs_switch().store(true); }
};

// Columns: 0 id, 1 kind, 2 grp, 3 pad, 4 emb.
void fill(SelectFixture& db, int rows, uint64_t seed) {
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, kind TEXT, grp INTEGER, pad TEXT, emb VECTOR(8))");
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g;
  std::vector<Row> batch;
  for (int i = 0; i < rows; ++i) {
    const int64_t id = i % 2 == 0 ? i + 1 : -(i + 1);
    // Kinds and groups that appear for the first time far into the table.
    const std::string kind = "k" + std::to_string(rng() % (1 + i / 500));
    const int64_t grp = static_cast<int64_t>(rng() % (2 + i / 900));
    // About thirty rows a leaf; one row in 997 spills into overflow pages.
    const std::string pad(i % 997 == 3 ? 9000 : 200 + rng() % 80, static_cast<char>('a' + i % 26));
    std::vector<float> v(kDim);
    for (float& x : v) x = g(rng);
    Value emb = Value::vector(v);
    if (i % 61 == 7) emb = Value::null();
    if (i % 67 == 9) emb = Value::vector(std::vector<float>(kDim, 0.0f));
    if (i == rows / 2 + 5 || i == rows - 3) emb = Value::vector(std::span<const float>(v).first(kDim - 2));
    batch.push_back(Row{Value::integer(id), Value::text(kind), Value::integer(grp), Value::text(pad), std::move(emb)});
  }
  db.add_rows("t", batch);
}

Result<AnnBuildInput, SqlError> collect(SelectFixture& db, bool runs, uint8_t metric,
                                        std::shared_ptr<txn::ReadBudget> budget) {
  RunsRoad road(runs);
  const TableSchema& table = *db.schema().lookup_table("t");
  txn::ReadTxn r = db.begin_read();
  if (budget) r.set_budget(std::move(budget));
  ReadScanSource source(r);
  return collect_ann_build_rows(source, table, AnnIdentity{4, kDim, metric, {1, 2}}, AnnFingerprint::Skip);
}

std::map<std::string, uint32_t> ordered(const AnnDictionary& d) { return {d.begin(), d.end()}; }

void expect_same(const AnnBuildInput& a, const AnnBuildInput& b) {
  ASSERT_EQ(a.rows.vectors.size(), b.rows.vectors.size());
  EXPECT_EQ(std::memcmp(a.rows.vectors.data(), b.rows.vectors.data(), a.rows.vectors.size() * sizeof(float)), 0);
  EXPECT_EQ(a.rows.row_ids, b.rows.row_ids);
  EXPECT_EQ(a.rows.attributes, b.rows.attributes);
  EXPECT_EQ(a.rows.first_wrong_width, b.rows.first_wrong_width);
  ASSERT_EQ(a.dictionaries.size(), b.dictionaries.size());
  for (size_t i = 0; i < a.dictionaries.size(); ++i) EXPECT_EQ(ordered(a.dictionaries[i]), ordered(b.dictionaries[i]));
  EXPECT_EQ(a.without_distance, b.without_distance);
}

size_t leaf_pages(SelectFixture& db) {
  txn::ReadTxn r = db.begin_read();
  auto leaves = collect_leaf_page_ids(r, "t");
  EXPECT_TRUE(leaves.has_value());
  return leaves ? leaves->size() : 0;
}

TEST(AnnBuildRuns, RunsCollectTheOneWalksInput) {
  for (const int rows : {4'000, 7'000, 23'000}) {
    SCOPED_TRACE(rows);
    SelectFixture db;
    fill(db, rows, 90 + rows);
    const size_t leaves = leaf_pages(db);
    ASSERT_EQ(leaves >= kShardMinLeafPages, rows > 4'000) << leaves;
    for (const uint8_t metric : {uint8_t{0}, uint8_t{2}}) {
      SCOPED_TRACE(int(metric));
      const uint64_t in_runs = ann_build_collections_in_runs();
      auto walked = collect(db, false, metric, nullptr);
      ASSERT_TRUE(walked) << walked.error().display();
      EXPECT_EQ(ann_build_collections_in_runs(), in_runs);
      const uint64_t decoded = ann_build_rows_decoded();
      auto sharded = collect(db, true, metric, nullptr);
      ASSERT_TRUE(sharded) << sharded.error().display();
      EXPECT_EQ(ann_build_collections_in_runs() - in_runs, leaves >= kShardMinLeafPages ? 1u : 0u) << leaves;
      expect_same(*walked, *sharded);
      ASSERT_TRUE(sharded->rows.first_wrong_width.has_value());
      EXPECT_GT(sharded->without_distance.size(), 0u);
      EXPECT_GT(sharded->dictionaries[0].size(), 5u);
      // Rows whose vector cell is no whole vector (NULL, short) are decoded.
      EXPECT_GT(ann_build_rows_decoded() - decoded, 0u);
    }
  }
}

// A table filled in key order, as an atom table is, holds about as many rows
// in every leaf: each run's buffers, made to its leaves at the table's rows a
// leaf, hold its rows without growing (a growth copies and wipes them).
TEST(AnnBuildRuns, RunsOfATableFilledInKeyOrderDoNotGrowTheirBuffers) {
  SelectFixture db;
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, kind TEXT, grp INTEGER, pad TEXT, emb VECTOR(8))");
  std::mt19937_64 rng(77);
  std::normal_distribution<float> g;
  std::vector<Row> batch;
  for (int i = 0; i < 9'000; ++i) {
    std::vector<float> v(kDim);
    for (float& x : v) x = g(rng);
    batch.push_back(Row{Value::integer(i + 1), Value::text("k" + std::to_string(i % 3)), Value::integer(i % 5),
                        Value::text(std::string(200 + rng() % 80, 'p')), Value::vector(v)});
  }
  db.add_rows("t", batch);
  ASSERT_GE(leaf_pages(db), kShardMinLeafPages + kShardChunkPages);
  const uint64_t in_runs = ann_build_collections_in_runs();
  const uint64_t grown = ann_build_runs_grown();
  auto sharded = collect(db, true, 2, nullptr);
  ASSERT_TRUE(sharded) << sharded.error().display();
  EXPECT_EQ(ann_build_collections_in_runs() - in_runs, 1u);
  EXPECT_EQ(ann_build_runs_grown() - grown, 0u);
  auto walked = collect(db, false, 2, nullptr);
  ASSERT_TRUE(walked) << walked.error().display();
  expect_same(*walked, *sharded);
}

TEST(AnnBuildRuns, ABudgetTooSmallForTheRunsLeavesTheOneWalksError) {
  SelectFixture db;
  fill(db, 9'000, 7);
  ASSERT_GE(leaf_pages(db), kShardMinLeafPages);
  for (const uint64_t limit : {uint64_t{100'000}, uint64_t{1'500'000}}) {
    SCOPED_TRACE(limit);
    std::string errors[2];
    uint64_t left[2] = {0, 0};
    for (const bool runs : {false, true}) {
      auto budget = std::make_shared<txn::ReadBudget>();
      budget->remaining.store(limit);
      budget->per_value_limit = UINT64_MAX;
      auto got = collect(db, runs, 2, budget);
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
