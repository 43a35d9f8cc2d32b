#include <gtest/gtest.h>

#include "base/le.hpp"
#include "fixture.hpp"

namespace dz::txn::test {
namespace {

const SyncMode kModes[] = {SyncMode::Full, SyncMode::Normal, SyncMode::Off};

void expect_sealed_slots(const std::vector<uint8_t>& image) {
  EXPECT_EQ(image[21], 1);
  for (size_t slot = 0; slot < 2; ++slot) {
    EXPECT_EQ(load_u16(&image[32 + 240 * slot + 222]), 0x7B3E) << "slot " << slot;
  }
}

std::string table_name(int i) { return "table_" + std::to_string(i); }

TEST(SlotMarks, SevenNewTablesInOneTransaction) {
  for (SyncMode mode : kModes) {
    SCOPED_TRACE(static_cast<int>(mode));
    Db db = Db::create(mode);
    WriteTxn w = db.write();
    for (int i = 0; i < 7; ++i) {
      ASSERT_TRUE(w.create_table(table_name(i)).has_value());
      ASSERT_TRUE(w.table_insert(table_name(i), be64(i), bytes_of("row")).has_value());
    }
    auto r = std::move(w).commit();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    db.reopen(mode);
    auto tables = db.mgr->list_named_tables();
    ASSERT_TRUE(tables.has_value());
    EXPECT_EQ(tables->size(), 7u);
    FileCheck check = check_file(*db.mgr);
    ASSERT_TRUE(check.problems.empty()) << check.problems.front();
    for (int i = 0; i < 7; ++i) EXPECT_EQ(check.tables[table_name(i)].size(), 1u);
  }
}

TEST(SlotMarks, EveryCommitWritesAnotherTable) {
  for (SyncMode mode : kModes) {
    SCOPED_TRACE(static_cast<int>(mode));
    Db db = Db::create(mode);
    for (int i = 0; i < 20; ++i) {
      WriteTxn w = db.write();
      ASSERT_TRUE(w.create_table(table_name(i)).has_value());
      ASSERT_TRUE(w.table_insert(table_name(i), be64(i), bytes_of("first")).has_value());
      auto r = std::move(w).commit();
      ASSERT_TRUE(r.has_value()) << i << ": " << r.error().display();
    }
    for (int i = 0; i < 20; ++i) {
      WriteTxn w = db.write();
      ASSERT_TRUE(w.table_insert(table_name(i), be64(i), pattern(40, i)).has_value());
      auto r = std::move(w).commit();
      ASSERT_TRUE(r.has_value()) << i << ": " << r.error().display();
      expect_sealed_slots(db.io->image());
    }
    db.reopen(mode);
    FileCheck check = check_file(*db.mgr);
    ASSERT_TRUE(check.problems.empty()) << check.problems.front();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(check.tables[table_name(i)][be64(i)], pattern(40, i));
  }
}

TEST(SlotMarks, OffModeRootsTravelInTheSlotOnly) {
  Db db = Db::create(SyncMode::Off);
  {
    WriteTxn w = db.write();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.create_table(table_name(i)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  const PageId catalog = db.mgr->commit_record().catalog_root;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) {
      WriteTxn w = db.write();
      ASSERT_TRUE(w.table_insert(table_name(i), be64(round), pattern(30, 100 * round + i)).has_value());
      auto r = std::move(w).commit();
      ASSERT_TRUE(r.has_value()) << r.error().display();
      expect_sealed_slots(db.io->image());
    }
  }
  // Most commits skipped the catalog; some had to write descriptors back.
  EXPECT_NE(db.mgr->commit_record().catalog_root, catalog);
  db.reopen(SyncMode::Off);
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  for (int i = 0; i < 10; ++i) {
    const Rows& rows = check.tables[table_name(i)];
    ASSERT_EQ(rows.size(), 3u) << i;
    EXPECT_EQ(rows.at(be64(2)), pattern(30, 200 + i));
  }
  ReadTxn snap = db.mgr->begin_read();
  EXPECT_EQ(**snap.table_get(table_name(9), be64(2)), pattern(30, 209));
}

}  // namespace
}  // namespace dz::txn::test
