// `table_insert_many` stores what one `table_insert` per pair stores: the
// same pages with the same bytes, the same rows and the same count of new
// keys, whatever mix of appends, in-leaf updates, splits, overflow values,
// unsorted runs and repeated keys it is given.
#include <gtest/gtest.h>

#include <random>

#include "fixture.hpp"
#include "page_images.hpp"

namespace dz::txn::test {
namespace {

// Sizes from empty to past the inline limit, mostly small.
std::vector<uint8_t> random_value(std::mt19937_64& rng) {
  const uint64_t pick = rng() % 100;
  const size_t n = pick < 3 ? 3000 + rng() % 9000 : pick < 6 ? 0 : 4 + rng() % 120;
  return pattern(n, rng());
}

std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> random_batch(std::mt19937_64& rng,
                                                                               uint64_t round) {
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> batch;
  const size_t n = 1 + rng() % 900;
  uint64_t k = rng() % 9000;
  const bool sorted = rng() % 4 != 0;  // most runs come in key order, as patches do
  for (size_t i = 0; i < n; ++i) {
    if (sorted) {
      k += rng() % 3 == 0 ? 1 + rng() % 40 : 0;  // some keys twice
    } else {
      k = rng() % (9000 + 400 * round);
    }
    batch.emplace_back(be64(k), random_value(rng));
  }
  return batch;
}

void commit_base(Db& db) {
  WriteTxn w = db.write();
  ASSERT_TRUE(w.create_table("t").has_value());
  for (uint64_t k = 0; k < 6000; k += 2) ASSERT_TRUE(w.table_insert("t", be64(k), pattern(24, k)).has_value());
  ASSERT_TRUE(std::move(w).commit().has_value());
}

// Both databases committed the same Merkle root and page images, and the
// second holds the oracle's rows in a file that checks clean.
void expect_same_stores(Db& one, Db& many, const Rows& oracle) {
  EXPECT_EQ(one.mgr->commit_record().merkle_root, many.mgr->commit_record().merkle_root);
  const auto pages_one = page_images(one), pages_many = page_images(many);
  ASSERT_EQ(pages_one.size(), pages_many.size());
  for (size_t id = 0; id < pages_one.size(); ++id) ASSERT_EQ(pages_one[id], pages_many[id]) << "page " << id;
  FileCheck check = check_file(*many.mgr);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.tables.at("t"), oracle);
}

TEST(InsertMany, StoresWhatOnePutPerPairStores) {
  std::mt19937_64 rng(0x1e);
  SCOPED_TRACE("seed 0x1e");
  Db one = Db::create(SyncMode::Full, 64), many = Db::create(SyncMode::Full, 64);
  commit_base(one);
  commit_base(many);
  Rows oracle;
  for (uint64_t k = 0; k < 6000; k += 2) oracle[be64(k)] = pattern(24, k);
  for (uint64_t round = 0; round < 6; ++round) {
    WriteTxn a = one.write(), b = many.write();
    for (int run = 0; run < 8; ++run) {
      const auto batch = random_batch(rng, round);
      uint64_t added_one = 0, new_keys = 0;
      std::vector<KvView> views;
      for (const auto& [k, v] : batch) {
        auto r = a.table_insert("t", k, v);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        added_one += *r;
        new_keys += oracle.insert_or_assign(k, v).second ? 1 : 0;
        views.emplace_back(k, v);
      }
      auto added_many = b.table_insert_many("t", views);
      ASSERT_TRUE(added_many.has_value()) << added_many.error().display();
      EXPECT_EQ(*added_many, added_one);
      EXPECT_EQ(*added_many, new_keys);
      EXPECT_EQ(b.operation_count(), a.operation_count());
    }
    ASSERT_TRUE(std::move(a).commit().has_value());
    ASSERT_TRUE(std::move(b).commit().has_value());
  }
  expect_same_stores(one, many, oracle);
}

// Runs in key order that mostly give existing keys new values of the same
// length, as a replica's patch does, with now and then a new key, a value
// of another length or past the inline limit, a run reaching past the last
// key, and deletes between the runs: still the pages one put per pair
// stores.
TEST(InsertMany, InOrderRewritesStoreWhatOnePutPerPairStores) {
  std::mt19937_64 rng(0x2f);
  SCOPED_TRACE("seed 0x2f");
  Db one = Db::create(SyncMode::Full, 64), many = Db::create(SyncMode::Full, 64);
  commit_base(one);
  commit_base(many);
  Rows oracle;
  for (uint64_t k = 0; k < 6000; k += 2) oracle[be64(k)] = pattern(24, k);
  for (uint64_t round = 0; round < 4; ++round) {
    WriteTxn a = one.write(), b = many.write();
    for (int run = 0; run < 10; ++run) {
      std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> batch;
      uint64_t k = run == 9 ? 5400 + rng() % 400 : rng() % 6000;  // the last run reaches past the end
      for (size_t n = 1 + rng() % 700; n > 0; --n) {
        const uint64_t pick = rng() % 100;
        const size_t length = pick < 2 ? 2500 + rng() % 3000 : pick < 5 ? 10 + rng() % 30 : 24;
        batch.emplace_back(be64(pick == 99 ? k + 1 : k), pattern(length, rng()));
        k += 2;
      }
      uint64_t added_one = 0;
      std::vector<KvView> views;
      for (const auto& [key, value] : batch) {
        auto r = a.table_insert("t", key, value);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        added_one += *r;
        oracle[key] = value;
        views.emplace_back(key, value);
      }
      auto added_many = b.table_insert_many("t", views);
      ASSERT_TRUE(added_many.has_value()) << added_many.error().display();
      EXPECT_EQ(*added_many, added_one);
      EXPECT_EQ(b.operation_count(), a.operation_count());
      for (int d = 0; d < 2; ++d) {
        const auto gone = be64(rng() % 6400);
        ASSERT_TRUE(a.table_delete("t", gone).has_value());
        ASSERT_TRUE(b.table_delete("t", gone).has_value());
        oracle.erase(gone);
      }
    }
    ASSERT_TRUE(std::move(a).commit().has_value());
    ASSERT_TRUE(std::move(b).commit().has_value());
  }
  expect_same_stores(one, many, oracle);
}

// Rewriting every row of a table in key order walks each branch page a few
// times per leaf, not once per row.
TEST(InsertMany, InOrderRewriteWalksBranchPagesPerLeafNotPerRow) {
  Db db = Db::create(SyncMode::Full, 64);
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    for (uint64_t k = 0; k < 20000; ++k) ASSERT_TRUE(w.table_insert("t", be64(k), pattern(8, k)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> rows;
  for (uint64_t k = 0; k < 20000; ++k) rows.emplace_back(be64(k), pattern(8, k + 1));
  std::vector<KvView> views(rows.begin(), rows.end());
  WriteTxn w = db.write();
  ASSERT_EQ(w.table_insert_many("t", views).value(), 0u);
  const TreeMeta* meta = w.table_meta("t");
  ASSERT_NE(meta, nullptr);
  ASSERT_GE(meta->depth, 1u);
  // About 170 rows fit a leaf: one descent and one re-pointed path per leaf
  // is 2 * depth walks per 170 rows.
  EXPECT_LE(w.branch_pages_walked(), rows.size() * 2 * meta->depth / 100);
  ASSERT_TRUE(std::move(w).commit().has_value());
  FileCheck check = check_file(*db.mgr);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.tables.at("t").at(be64(19999)), pattern(8, 20000));
}

// A refused pair stops the run: the pairs before it are stored, the ones
// after it are not, and the transaction stays usable (as after a refused
// `table_insert`).
TEST(InsertMany, RefusedPairStopsTheRun) {
  Db db = Db::create(SyncMode::Full, 64);
  commit_base(db);
  WriteTxn w = db.write();
  const std::vector<uint8_t> long_key(storage::kMaxKeySize + 1, 7);
  const auto before = be64(1), after = be64(3), value = pattern(10, 1);
  const std::vector<KvView> pairs{{before, value}, {long_key, value}, {after, value}};
  auto r = w.table_insert_many("t", pairs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), StorageError::key_too_large(long_key.size(), storage::kMaxKeySize).display());
  EXPECT_TRUE(w.table_get("t", before).value().has_value());
  EXPECT_FALSE(w.table_get("t", after).value().has_value());
  ASSERT_TRUE(w.table_insert("t", after, value).has_value());
  ASSERT_TRUE(std::move(w).commit().has_value());

  WriteTxn missing = db.write();
  auto none = missing.table_insert_many("absent", pairs);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(StorageError::Kind::TableNotFound));
}

}  // namespace
}  // namespace dz::txn::test
