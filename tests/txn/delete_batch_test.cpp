// A batch delete must leave the very pages that deleting its keys one by one
// in ascending order leaves, and walk each tree forward: one descent per
// leaf it empties or enters from elsewhere, never one per key.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "base/hash.hpp"
#include "fixture.hpp"
#include "txn/batch_delete_probe.hpp"

namespace dz::txn::test {
namespace {

constexpr uint64_t kKeys = 12000;

// A committed table "t" of keys [0, kKeys) with values of mixed lengths,
// a few long enough for overflow chains.
Db loaded_table() {
  Db db = Db::create(SyncMode::Full, 64);
  WriteTxn w = db.write();
  EXPECT_TRUE(w.create_table("t").has_value());
  for (uint64_t k = 0; k < kKeys; ++k) {
    const size_t length = k % 997 == 0 ? 9000 : 20 + k % 80;
    EXPECT_TRUE(w.table_insert("t", be64(k), pattern(length, k)).has_value());
  }
  EXPECT_TRUE(std::move(w).commit().has_value());
  return db;
}

// Every committed page image (a page never written, such as a freed one
// the commit left as it was, as a mark) and the commit's root, digested.
std::pair<Blake3Digest, storage::MerkleDigest> committed_state(Db& db) {
  const CommitRecord rec = db.mgr->commit_record();
  Blake3 pages;
  for (PageId id = 0; id < rec.high_water_mark; ++id) {
    auto frame = db.mgr->read_frame(id);
    if (frame) {
      pages.update((*frame)->bytes());
    } else {
      pages.update("unreadable");
    }
  }
  FileCheck check = check_file(*db.mgr);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  return {pages.finalize(), rec.merkle_root};
}

// Seeded picks: scattered keys, whole runs (which empty leaves and
// branches), absent keys and repeats, in shuffled order.
std::vector<std::vector<uint8_t>> seeded_keys(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> keys;
  for (uint64_t k = 0; k < kKeys; ++k) {
    if (rng() % 10 == 0) keys.push_back(be64(k));
  }
  for (int run = 0; run < 4; ++run) {
    const uint64_t from = rng() % kKeys;
    for (uint64_t k = from; k < std::min(kKeys, from + 700); ++k) keys.push_back(be64(k));
  }
  for (int i = 0; i < 50; ++i) keys.push_back(be64(kKeys + rng() % 1000));
  for (int i = 0; i < 50; ++i) keys.push_back(keys[rng() % keys.size()]);
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

TEST(DeleteBatch, LeavesThePagesOfOneByOneDeletesInKeyOrder) {
  for (const uint32_t seed : {7u, 59u, 2026u}) {
    const std::vector<std::vector<uint8_t>> keys = seeded_keys(seed);
    std::set<std::vector<uint8_t>> present;
    for (const auto& k : keys) {
      if (k < be64(kKeys)) present.insert(k);
    }

    Db batched = loaded_table();
    {
      WriteTxn w = batched.write();
      std::vector<ByteView> views(keys.begin(), keys.end());
      auto removed = w.table_delete_batch("t", views);
      ASSERT_TRUE(removed.has_value()) << removed.error().display();
      EXPECT_EQ(*removed, present.size()) << "seed " << seed;
      EXPECT_EQ(w.table_meta("t")->entry_count, kKeys - present.size());
      ASSERT_TRUE(std::move(w).commit().has_value());
    }
    Db single = loaded_table();
    {
      WriteTxn w = single.write();
      std::vector<std::vector<uint8_t>> ordered = keys;
      std::sort(ordered.begin(), ordered.end());
      for (const auto& k : ordered) ASSERT_TRUE(w.table_delete("t", k).has_value());
      ASSERT_TRUE(std::move(w).commit().has_value());
    }
    EXPECT_EQ(committed_state(batched), committed_state(single)) << "seed " << seed;
  }
}

TEST(DeleteBatch, DescendsOncePerLeafNotPerKey) {
  Db db = loaded_table();
  WriteTxn w = db.write();
  // Every other key: no leaf empties, so each leaf is entered once.
  std::vector<std::vector<uint8_t>> keys;
  for (uint64_t k = 0; k < kKeys; k += 2) keys.push_back(be64(k));
  std::vector<ByteView> views(keys.begin(), keys.end());
  const uint64_t before = batch_delete_descents_for_testing();
  auto removed = w.table_delete_batch("t", views);
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  EXPECT_EQ(*removed, keys.size());
  const uint64_t descents = batch_delete_descents_for_testing() - before;
  // About 40 short entries fit a leaf: a descent per leaf is under a tenth
  // of a descent per key.
  EXPECT_GT(descents, 0u);
  EXPECT_LT(descents * 10, keys.size()) << descents << " descents for " << keys.size() << " keys";
}

TEST(DeleteBatch, AnEmptyBatchOrAbsentKeysChangeNothing) {
  Db db = loaded_table();
  WriteTxn w = db.write();
  const uint64_t ops = w.operation_count();
  EXPECT_EQ(*w.table_delete_batch("t", {}), 0u);
  const std::vector<uint8_t> absent = be64(kKeys + 5);
  const ByteView one[] = {absent};
  EXPECT_EQ(*w.table_delete_batch("t", one), 0u);
  EXPECT_EQ(w.operation_count(), ops);
  EXPECT_EQ(w.table_meta("t")->entry_count, kKeys);
}

}  // namespace
}  // namespace dz::txn::test
