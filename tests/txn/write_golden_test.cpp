// Pins what a seeded run of insert, update and delete transactions stores:
// every committed page image (decrypted; IVs are random, so frames are
// not comparable), the commit record's Merkle root and the rows. Changes
// that make the write and commit roads cheaper must keep these equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "base/hash.hpp"
#include "fixture.hpp"
#include "storage/page/page.hpp"
#include "hex_text.hpp"

namespace dz::txn::test {
namespace {

using test_files::hex;

// A table "t" of keyed rows and an "index" table "i" keyed by a second
// value, changed by many transactions of updates, deletes and inserts.
void run_seeded_writes(Db& db) {
  std::mt19937_64 rng(58);
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(w.create_table("i").has_value());
    for (uint64_t k = 0; k < 6000; ++k) {
      ASSERT_TRUE(w.table_insert("t", be64(k), pattern(20 + k % 60, k)).has_value());
      ASSERT_TRUE(w.table_insert("i", be64((k * 7919) % 6000), be64(k)).has_value());
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  for (int round = 0; round < 12; ++round) {
    WriteTxn w = db.write();
    for (int n = 0; n < 300; ++n) {
      const uint64_t k = rng() % 7000;
      switch (rng() % 4) {
        case 0:
        case 1:  // an update (or an insert past the loaded keys)
          ASSERT_TRUE(w.table_insert("t", be64(k), pattern(10 + rng() % 90, rng())).has_value());
          break;
        case 2:
          ASSERT_TRUE(w.table_delete("t", be64(k)).has_value());
          ASSERT_TRUE(w.table_delete("i", be64((k * 7919) % 6000)).has_value());
          break;
        default:
          ASSERT_TRUE(w.table_insert("i", be64(k), be64(rng() % 100000)).has_value());
          break;
      }
    }
    // Now and then a large value, stored in an overflow chain.
    if (round % 4 == 3) {
      ASSERT_TRUE(w.table_insert("t", be64(rng() % 7000), pattern(30000, round)).has_value());
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
}

TEST(WriteGolden, SeededWritesStoreTheSamePagesAndRows) {
  Db db = Db::create(SyncMode::Full, 64);
  run_seeded_writes(db);
  if (HasFatalFailure()) return;
  const CommitRecord rec = db.mgr->commit_record();
  Blake3 pages;
  for (PageId id = 0; id < rec.high_water_mark; ++id) {
    auto frame = db.mgr->read_frame(id);  // checks the frame's tag too
    ASSERT_TRUE(frame.has_value()) << "page " << id << ": " << frame.error().display();
    pages.update((*frame)->bytes());
  }
  FileCheck check = check_file(*db.mgr);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  Blake3 rows;
  for (const auto& [name, table] : check.tables) {
    rows.update(name);
    for (const auto& [k, v] : table) rows.update(k).update(v);
  }
  const Blake3Digest page_digest = pages.finalize();
  const Blake3Digest row_digest = rows.finalize();
  EXPECT_EQ(rec.high_water_mark, 312u);
  EXPECT_EQ(hex(rec.merkle_root), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93ca");
  EXPECT_EQ(hex(page_digest), "c8062722651f80faf552384b9cc9cca1b69d5cb86273e2fa4b223e0c80d0fde9");
  EXPECT_EQ(hex(row_digest), "99c093d0b1587876d6d4faf8637661598b3ba1137b93361e20906c57e7b28479");
}

// Small commits, each its own transaction as autocommit statements and
// links make them: one-row inserts, updates and deletes into a table of
// depth two, with a second table now and then. After every commit the
// Merkle root, the record's roots and the decrypted bytes of each page the
// commit wrote (each frame's tag checked on the read) feed one digest, so
// a change that seals, digests or writes a commit's pages differently
// shows at the first commit it touches.
TEST(WriteGolden, SeededSmallCommitsStoreTheSamePages) {
  const struct {
    SyncMode mode;
    uint32_t high_water_mark;
    const char* log;
  } cases[] = {
      {SyncMode::Full, 19, "4a73772aa44769216b02bb33b8e9944e781412f883da11d543c09dcd6f764214"},
      {SyncMode::Off, 17, "36005da55d3980ccccf77b72d5b86a0b77e0c8dcb3a5053ea797269a19bd9ece"},
  };
  for (const auto& c : cases) {
    const SyncMode mode = c.mode;
    SCOPED_TRACE(static_cast<int>(mode));
    Db db = Db::create(mode, 64);
    {
      WriteTxn w = db.write();
      ASSERT_TRUE(w.create_table("t").has_value());
      ASSERT_TRUE(w.create_table("e").has_value());
      for (uint64_t k = 0; k < 600; ++k) ASSERT_TRUE(w.table_insert("t", be64(2 * k), pattern(40, k)).has_value());
      ASSERT_TRUE(std::move(w).commit().has_value());
    }
    std::mt19937_64 rng(91);
    Blake3 log;
    uint32_t seen_hwm = db.mgr->commit_record().high_water_mark;
    for (int step = 0; step < 120; ++step) {
      WriteTxn w = db.write();
      const uint64_t k = rng() % 1400;
      switch (rng() % 4) {
        case 0: {
          const size_t length = 10 + rng() % 60;
          ASSERT_TRUE(w.table_insert("t", be64(k), pattern(length, rng())).has_value());
          break;
        }
        case 1:
          ASSERT_TRUE(w.table_delete("t", be64(k)).has_value());
          break;
        case 2:  // an edge-like row: a key of two ids, no value
          ASSERT_TRUE(w.table_insert("e", be64(k * 100000 + rng() % 1000), {}).has_value());
          break;
        default:
          ASSERT_TRUE(w.table_insert("t", be64(2 * (k % 600)), pattern(40, rng())).has_value());
          break;
      }
      ASSERT_TRUE(std::move(w).commit().has_value());
      const CommitRecord rec = db.mgr->commit_record();
      log.update(rec.merkle_root).update(be64(rec.root_page)).update(be64(rec.catalog_root));
      log.update(be64(rec.pending_free_head)).update(be64(rec.high_water_mark));
      // The entries' order follows the table map's iteration order, which
      // is free to vary; their contents are not.
      std::vector<storage::NamedTableEntry> entries = rec.named_tables;
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.name_hash < b.name_hash; });
      for (const auto& e : entries) log.update(be64(e.entry_count)).update(be64(e.root_page));
      // The pages this commit wrote carry its stamp.
      for (PageId id = 0; id < rec.high_water_mark; ++id) {
        auto frame = db.mgr->read_frame(id);
        ASSERT_TRUE(frame.has_value()) << "page " << id << ": " << frame.error().display();
        if (storage::page::owner_stamp((*frame)->bytes()) != rec.txn_id) continue;
        log.update(be64(id)).update((*frame)->bytes());
      }
      seen_hwm = rec.high_water_mark;
    }
    FileCheck check = check_file(*db.mgr);
    EXPECT_TRUE(check.problems.empty()) << check.problems.front();
    EXPECT_EQ(seen_hwm, c.high_water_mark);
    EXPECT_EQ(hex(log.finalize()), c.log);
  }
}

}  // namespace
}  // namespace dz::txn::test
