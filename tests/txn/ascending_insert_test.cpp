// `table_insert_many` stores what one `table_insert` per pair stores:
// the same page images and Merkle root, the same rows, new-key counts and
// operation counts, for an empty table, a table with rows before, values
// past the inline limit, runs into several tables of one transaction and
// leaves stamped before a savepoint or held elsewhere too. A refused pair or
// a failed commit leaves nothing of the run visible.
#include <gtest/gtest.h>

#include <random>

#include "fixture.hpp"
#include "page_images.hpp"

namespace dz::txn::test {
namespace {

using Batch = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;

void expect_same_stores(Db& one, Db& many, const std::map<std::string, Rows>& oracle) {
  EXPECT_EQ(one.mgr->commit_record().merkle_root, many.mgr->commit_record().merkle_root);
  const auto pages_one = page_images(one), pages_many = page_images(many);
  ASSERT_EQ(pages_one.size(), pages_many.size());
  for (size_t id = 0; id < pages_one.size(); ++id) ASSERT_EQ(pages_one[id], pages_many[id]) << "page " << id;
  FileCheck check = check_file(*many.mgr);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  for (const auto& [name, rows] : oracle) EXPECT_EQ(check.tables.at(name), rows) << name;
}

// A patch-like run: keys mostly ascending past everything stored, now and
// then a key inside the stored range, a repeated key, a value past the
// inline limit or one large enough to leave a leaf's gap short.
Batch ascending_batch(std::mt19937_64& rng, uint64_t& next_key) {
  Batch batch;
  for (size_t n = 1 + rng() % 1500; n > 0; --n) {
    const uint64_t pick = rng() % 1000;
    uint64_t k;
    if (pick < 8) {
      k = rng() % (next_key + 1);  // inside the stored range
    } else if (pick < 12 && next_key > 0) {
      k = next_key - 1;  // the key just written, again
    } else {
      next_key += 1 + (rng() % 8 == 0 ? rng() % 50 : 0);
      k = next_key;
    }
    const size_t length = pick >= 990 ? 2000 + rng() % 9000 : pick >= 960 ? 300 + rng() % 1600 : rng() % 40;
    batch.emplace_back(be64(k), pattern(length, rng()));
  }
  return batch;
}

TEST(AscendingInsert, StoresWhatOnePutPerPairStores) {
  const struct {
    const char* name;
    uint64_t rows_before;  // 0: the tables start empty
    int tables;
  } cases[] = {{"empty table", 0, 1}, {"rows before", 5000, 1}, {"several tables", 0, 3},
               {"several tables with rows before", 3000, 3}};
  std::mt19937_64 rng(0xa5c);
  SCOPED_TRACE("seed 0xa5c");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db one = Db::create(SyncMode::Full, 64), many = Db::create(SyncMode::Full, 64);
    std::map<std::string, Rows> oracle;
    std::vector<uint64_t> next_key(c.tables, 0);
    for (Db* db : {&one, &many}) {
      WriteTxn w = db->write();
      for (int t = 0; t < c.tables; ++t) {
        const std::string name = "t" + std::to_string(t);
        ASSERT_TRUE(w.create_table(name).has_value());
        for (uint64_t k = 0; k < c.rows_before; ++k) {
          ASSERT_TRUE(w.table_insert(name, be64(2 * k), pattern(16, k)).has_value());
          if (db == &one) oracle[name][be64(2 * k)] = pattern(16, k);
        }
        next_key[t] = 2 * c.rows_before;
      }
      ASSERT_TRUE(std::move(w).commit().has_value());
    }
    for (int round = 0; round < 3; ++round) {
      WriteTxn a = one.write(), b = many.write();
      for (int run = 0; run < 6; ++run) {
        const int t = static_cast<int>(rng() % c.tables);
        const std::string name = "t" + std::to_string(t);
        const Batch batch = ascending_batch(rng, next_key[t]);
        // Now and then a savepoint gives the transaction a new stamp, so the
        // leaves written before it are copied before they are written again,
        // or another holder shares the transaction's pages for the run.
        if (run % 3 == 1) {
          ASSERT_TRUE(a.savepoint().has_value());
          ASSERT_TRUE(b.savepoint().has_value());
        }
        std::optional<DirtyPageMap> held_a, held_b;
        if (run % 3 == 2) {
          held_a = a.dirty_pages();
          held_b = b.dirty_pages();
        }
        uint64_t added_one = 0, new_keys = 0;
        std::vector<KvView> views;
        for (const auto& [k, v] : batch) {
          auto r = a.table_insert(name, k, v);
          ASSERT_TRUE(r.has_value()) << r.error().display();
          added_one += *r;
          new_keys += oracle[name].insert_or_assign(k, v).second ? 1 : 0;
          views.emplace_back(k, v);
        }
        auto added = b.table_insert_many(name, views);
        ASSERT_TRUE(added.has_value()) << added.error().display();
        EXPECT_EQ(*added, added_one);
        EXPECT_EQ(*added, new_keys);
        EXPECT_EQ(b.operation_count(), a.operation_count());
      }
      ASSERT_TRUE(std::move(a).commit().has_value());
      ASSERT_TRUE(std::move(b).commit().has_value());
    }
    expect_same_stores(one, many, oracle);
  }
}

// A pair refused in the middle of a run of appends stops the run with
// `table_insert_many`'s error: the pairs before it are in the transaction,
// the ones after are not, and none of it is visible until a commit; a
// transaction dropped there leaves the table as committed.
TEST(AscendingInsert, RefusedPairStopsTheRunAndNothingIsVisibleUncommitted) {
  Db db = Db::create(SyncMode::Full, 64);
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  const auto committed = page_images(db);
  const std::vector<uint8_t> long_key(storage::kMaxKeySize + 1, 0xff);
  Batch rows;
  for (uint64_t k = 0; k < 2000; ++k) rows.emplace_back(be64(k), pattern(12, k));
  std::vector<KvView> pairs(rows.begin(), rows.end());
  const std::vector<uint8_t> value = pattern(12, 0);
  pairs.insert(pairs.begin() + 1500, KvView{long_key, value});
  {
    WriteTxn w = db.write();
    auto r = w.table_insert_many("t", pairs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), StorageError::key_too_large(long_key.size(), storage::kMaxKeySize).display());
    EXPECT_EQ(w.table_get("t", be64(1499)).value(), pattern(12, 1499));
    EXPECT_FALSE(w.table_get("t", be64(1500)).value().has_value());
    EXPECT_EQ(w.table_entry_count("t").value(), 1500u);
    EXPECT_EQ(page_images(db), committed) << "the uncommitted run reached the file";
  }
  EXPECT_EQ(page_images(db), committed);
  FileCheck check = check_file(*db.mgr);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_TRUE(check.tables.at("t").empty());

  WriteTxn missing = db.write();
  auto none = missing.table_insert_many("absent", pairs);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(StorageError::Kind::TableNotFound));
}

// A commit of a run of appends that fails at each of its writes leaves the
// file's committed state as it was, and the run then commits whole.
TEST(AscendingInsert, FailedCommitOfARunLeavesTheCommittedState) {
  Batch rows;
  for (uint64_t k = 0; k < 6000; ++k) rows.emplace_back(be64(k), pattern(k % 97 == 0 ? 3000 : 20, k));
  const std::vector<KvView> pairs(rows.begin(), rows.end());
  for (uint64_t fail_at = 0;; ++fail_at) {
    SCOPED_TRACE("write call " + std::to_string(fail_at));
    Db db = Db::create(SyncMode::Full, 64);
    {
      WriteTxn w = db.write();
      ASSERT_TRUE(w.create_table("t").has_value());
      ASSERT_TRUE(std::move(w).commit().has_value());
    }
    const auto record = db.mgr->commit_record();
    WriteTxn w = db.write();
    ASSERT_EQ(w.table_insert_many("t", pairs).value(), rows.size());
    db.io->fail_once_after(fail_at);
    auto c = std::move(w).commit();
    if (c.has_value()) break;  // no write left to fail
    EXPECT_EQ(db.mgr->commit_record().merkle_root, record.merkle_root);
    db.reopen();
    FileCheck check = check_file(*db.mgr);
    EXPECT_TRUE(check.problems.empty()) << check.problems.front();
    EXPECT_TRUE(check.tables.at("t").empty());
    WriteTxn again = db.write();
    ASSERT_EQ(again.table_insert_many("t", pairs).value(), rows.size());
    ASSERT_TRUE(std::move(again).commit().has_value());
    check = check_file(*db.mgr);
    EXPECT_TRUE(check.problems.empty()) << check.problems.front();
    EXPECT_EQ(check.tables.at("t").size(), rows.size());
  }
}

}  // namespace
}  // namespace dz::txn::test
