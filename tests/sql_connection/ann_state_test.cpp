// What commits publish for cached ANN indexes: the append history and its
// reuse rule, and the pending/failed/generation keys.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "sql/access/ann/ann_cache.hpp"
#include "sql/connection/ann_state.hpp"

namespace dz::sql {
namespace {

// A stand-in for the ANN path's cached index: its build generation and row
// bound are all the commit reads.
struct FakeAnnIndex {
  uint64_t generation = 0;
  int64_t bound = -1;
};

std::optional<AnnCacheBounds> read_fake(std::type_index type, const void* object) {
  if (type != std::type_index(typeid(FakeAnnIndex))) return std::nullopt;
  const auto* f = static_cast<const FakeAnnIndex*>(object);
  return AnnCacheBounds{f->generation, f->bound};
}

class AnnStateTest : public ::testing::Test {
 protected:
  void SetUp() override { install_ann_cache_bounds_reader(read_fake); }
  void TearDown() override { install_ann_cache_bounds_reader(nullptr); }
  core::ExtensionMap map;
};

TEST_F(AnnStateTest, AppendsAboveTheBoundKeepTheIndexOthersDropIt) {
  auto m = map.lock();
  m.put("ann:t:2:l2", std::make_shared<FakeAnnIndex>(FakeAnnIndex{10, 100}));
  m.put("ann:t:b:l2", std::make_shared<int>(1));  // not an index: passed over
  EXPECT_TRUE(ann_state_record_append(m, "t", 11, 101));
  EXPECT_TRUE(m.get<FakeAnnIndex>("ann:t:2:l2"));
  EXPECT_FALSE(ann_meta_dml_gen(m, "t"));
  EXPECT_FALSE(ann_state_record_append(m, "t", 12, 100));
  ann_state_bump_dml_gen(m, "t", 12);
  EXPECT_FALSE(m.get<FakeAnnIndex>("ann:t:2:l2"));
  EXPECT_FALSE(m.get<int>("ann:t:b:l2"));  // prefix removal ignores the type
  EXPECT_EQ(ann_meta_dml_gen(m, "t"), 12u);
  // A generation never goes down.
  ann_state_bump_dml_gen(m, "t", 5);
  EXPECT_EQ(ann_meta_dml_gen(m, "t"), 12u);
}

TEST_F(AnnStateTest, NegativeBoundAbsorbsNothingNewer) {
  AnnAppendHistory h;
  ann_history_add(h, 5, 1);
  EXPECT_TRUE(ann_history_absorbable(h, 5, -1));
  EXPECT_FALSE(ann_history_absorbable(h, 4, -1));
  EXPECT_TRUE(ann_history_absorbable(h, 4, 0));
}

TEST_F(AnnStateTest, PrefixOfOneTableCoversTablesNamedWithAColon) {
  auto m = map.lock();
  m.put("ann:a:b:1:l2", std::make_shared<FakeAnnIndex>());
  m.put("ann:ab:1:l2", std::make_shared<FakeAnnIndex>());
  ann_state_bump_dml_gen(m, "A", 3);
  EXPECT_FALSE(m.get<FakeAnnIndex>("ann:a:b:1:l2"));
  EXPECT_TRUE(m.get<FakeAnnIndex>("ann:ab:1:l2"));
}

// The commit names the tables it wrote folded; the ANN path asks with the
// stored spelling. A change the cache cannot absorb must be seen either way,
// or an index built before it would be served after it.
TEST_F(AnnStateTest, MarkersHoldWhicheverSpellingNamesTheTable) {
  auto m = map.lock();
  ann_state_bump_dml_gen(m, "docs", 9);
  EXPECT_EQ(ann_meta_dml_gen(m, "Docs"), 9u);
  EXPECT_FALSE(ann_cache_entry_is_current(m, "Docs", {}, 100, 8));
  EXPECT_TRUE(ann_cache_entry_is_current(m, "DOCS", {}, 100, 9));
  ann_state_mark_pending(m, "docs", 4);
  EXPECT_FALSE(ann_cache_entry_is_current(m, "Docs", {}, 100, 9));
}

TEST_F(AnnStateTest, PendingAndFailedMarks) {
  auto m = map.lock();
  ann_state_mark_pending(m, "T", 7);
  ann_state_mark_pending(m, "t", 7);
  ann_state_mark_pending(m, "t", 8);
  ASSERT_TRUE(m.get<AnnPendingList>("ann_pending:t"));
  EXPECT_EQ(m.get<AnnPendingList>("ann_pending:t")->txn_ids, (std::vector<uint64_t>{7, 8}));
  ann_state_mark_failed(m, 8, "t");
  EXPECT_EQ(m.get<AnnPendingList>("ann_pending:t")->txn_ids, (std::vector<uint64_t>{7}));
  EXPECT_EQ(m.get<AnnFailedCommit>("ann_failed_commit:t")->txn_id, 8u);
  ann_state_unmark_pending(m, "t", 7);
  EXPECT_FALSE(m.get<AnnPendingList>("ann_pending:t"));
  // Only a later transaction clears the failed mark.
  EXPECT_FALSE(ann_state_clear_failed(m, "t", 8));
  EXPECT_FALSE(ann_state_clear_failed(m, "t", 3));
  EXPECT_TRUE(ann_state_clear_failed(m, "t", 9));
  EXPECT_FALSE(m.get<AnnFailedCommit>("ann_failed_commit:t"));
}

TEST_F(AnnStateTest, The257thAppendFoldsTheOldest) {
  AnnAppendHistory h;
  for (uint64_t g = 1; g <= 256; ++g) ann_history_add(h, g * 2, static_cast<int64_t>(1000 - g));
  EXPECT_TRUE(h.folded.empty());
  ann_history_add(h, 600, 5);
  EXPECT_EQ(h.entries.size(), 256u);
  EXPECT_EQ(h.folded, (std::vector<std::pair<uint64_t, int64_t>>{{2, 999}}));
  // The same generation again keeps the smaller row.
  ann_history_add(h, 600, 7);
  EXPECT_EQ(h.entries.back(), (std::pair<uint64_t, int64_t>{600, 5}));
}

// The reuse rule against a model that keeps every append unfolded. Folding
// may never accept what the full history refuses; while the folded steps
// have not been merged it answers exactly as the full history, so an index
// built after a run of appends is not refused for appends made before it.
TEST_F(AnnStateTest, FoldedHistoryAnswersAsTheFullHistory) {
  const uint32_t seed = 977;
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 200; ++round) {
    AnnAppendHistory h;
    std::map<uint64_t, int64_t> full;
    // Every fourth round appends long enough for the folded steps to merge;
    // the others fold at most 144 appends, which never merge.
    const bool long_run = round % 4 == 3;
    const int n = long_run ? 3000 : 1 + static_cast<int>(rng() % 400);
    const uint64_t generations = long_run ? 4000 : 600;
    for (int i = 0; i < n; ++i) {
      const uint64_t g = 1 + rng() % generations;
      const int64_t m = static_cast<int64_t>(rng() % 1000) + (long_run ? static_cast<int64_t>(g) : 0);
      ann_history_add(h, g, m);
      auto [it, fresh] = full.emplace(g, m);
      if (!fresh) it->second = std::min(it->second, m);
    }
    ASSERT_LE(h.entries.size(), kAnnAppendHistoryEntries);
    ASSERT_LE(h.folded.size(), kAnnAppendHistoryEntries);
    for (int q = 0; q < 40; ++q) {
      const uint64_t c = rng() % (generations + 50);
      const int64_t r = static_cast<int64_t>(rng() % (long_run ? 5100 : 1100)) - 50;
      bool model = true;
      for (const auto& [g, m] : full) {
        if (g > c && (r < 0 || m <= r)) model = false;
      }
      const bool answer = ann_history_absorbable(h, c, r);
      if (!long_run) {
        EXPECT_EQ(answer, model) << "seed " << seed << " round " << round << " c " << c << " r " << r;
      } else if (answer) {
        EXPECT_TRUE(model) << "seed " << seed << " round " << round << " c " << c << " r " << r;
      }
    }
  }
}

// An index built after a bulk load survives any number of later appends
// above it: the bulk load's low rows, folded out with the later appends,
// are older than the index and do not count against it.
TEST_F(AnnStateTest, AppendsBeforeTheBuildNeverRefuseItOnceFolded) {
  AnnAppendHistory h;
  for (uint64_t g = 1; g <= 20; ++g) ann_history_add(h, g, static_cast<int64_t>(g * 5000 - 4999));
  const uint64_t build = 20;
  const int64_t indexed_max = 100000;
  for (uint64_t g = 21; g <= 5000; ++g) {
    ann_history_add(h, g, indexed_max + static_cast<int64_t>(g));
    ASSERT_TRUE(ann_history_absorbable(h, build, indexed_max)) << "generation " << g;
  }
  EXPECT_FALSE(ann_history_absorbable(h, build, indexed_max + 30));
  EXPECT_FALSE(ann_history_absorbable(h, 19, indexed_max));
}

}  // namespace
}  // namespace dz::sql
