// Visiting reads and range modification inside a write transaction.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/le.hpp"
#include "damage.hpp"
#include "fixture.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::txn::test {
namespace {

namespace page = storage::page;

// A committed table "t" of keys 0..n-1; every 7th value is an overflow
// value.
Db table_of(uint64_t n) {
  Db db = Db::create(SyncMode::Full, 1024);
  WriteTxn w = db.write();
  EXPECT_TRUE(w.create_table("t").has_value());
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_TRUE(w.table_insert("t", be64(i), pattern(i % 7 == 3 ? 9000 : 60, i)).has_value());
  }
  EXPECT_TRUE(std::move(w).commit().has_value());
  return db;
}

// A caller error type of the layer above, built from storage errors.
struct CallerError {
  std::string text;
  explicit CallerError(StorageError e) : text("storage: " + e.display()) {}
  explicit CallerError(std::string t) : text(std::move(t)) {}
};

TEST(TableVisit, ScanStopsWhenTheVisitorSaysSo) {
  Db db = table_of(300);
  WriteTxn w = db.write();
  int visits = 0;
  auto r = w.table_scan_from("t", be64(10), [&](ByteView key, ByteView) -> Result<bool, StorageError> {
    EXPECT_EQ(load_be64(key.data()), 10u + visits);
    return ++visits < 3;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(visits, 3);
  // Beyond the last key: nothing.
  ASSERT_TRUE(w.table_scan_from("t", be64(1000), [&](ByteView, ByteView) -> Result<bool, StorageError> {
    ADD_FAILURE();
    return true;
  }).has_value());
}

TEST(TableVisit, ForEachSeesOwnChangesAndOverflowValues) {
  Db db = table_of(300);
  WriteTxn w = db.write();
  ASSERT_TRUE(w.table_delete("t", be64(4)).value());
  ASSERT_TRUE(w.table_insert("t", be64(1000), pattern(20000, 5)).has_value());
  Rows seen;
  auto r = w.table_for_each("t", [&](ByteView k, ByteView v) -> Result<void, StorageError> {
    seen.emplace(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_FALSE(seen.contains(be64(4)));
  EXPECT_EQ(seen.at(be64(3)), pattern(9000, 3));
  EXPECT_EQ(seen.at(be64(1000)), pattern(20000, 5));
}

TEST(TableVisit, VisitorErrorsReachTheCallerUnchanged) {
  Db db = table_of(20);
  WriteTxn w = db.write();
  auto r = w.table_scan_from<CallerError>("t", {}, [&](ByteView, ByteView) -> Result<bool, CallerError> {
    return fail(CallerError(std::string("row 1 is bad")));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "row 1 is bad");
  auto missing = w.table_for_each<CallerError>("nope", [&](ByteView, ByteView) -> Result<void, CallerError> {
    return {};
  });
  EXPECT_EQ(missing.error().text, "storage: table not found: nope");
}

TEST(TableVisit, BudgetRefusesAnOversizedInlineValue) {
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(w.table_insert("t", be64(1), pattern(50, 1)).has_value());
    ASSERT_TRUE(w.table_insert("t", be64(2), pattern(101, 2)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  const char* want = "read materialization budget exceeded: value is 101 bytes, per-value limit is 100 bytes, 950 bytes remain";
  {
    WriteTxn w = db.write();
    auto budget = std::make_shared<ReadBudget>();
    budget->remaining = 1000;
    budget->per_value_limit = 100;
    w.set_budget(budget);
    int visits = 0;
    auto r = w.table_scan_from("t", {}, [&](ByteView, ByteView) -> Result<bool, StorageError> {
      ++visits;
      return true;
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), want);
    EXPECT_EQ(visits, 1);
    EXPECT_EQ(budget->remaining.load(), 950u);
  }
  WriteTxn w = db.write();
  auto budget = std::make_shared<ReadBudget>();
  budget->remaining = 1000;
  budget->per_value_limit = 100;
  w.set_budget(budget);
  auto r = w.table_modify_range("t", {}, [&](ByteView, std::span<uint8_t>) -> Result<ModifyDecision, StorageError> {
    return ModifyDecision::Keep;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), want);
  EXPECT_EQ(w.state(), WriteTxn::State::Failed);
}

TEST(ModifyRange, StopAtTheThirdEntry) {
  Db db = table_of(50);
  WriteTxn w = db.write();
  int visits = 0;
  auto r = w.table_modify_range("t", be64(20), [&](ByteView, std::span<uint8_t> v) -> Result<ModifyDecision, StorageError> {
    ++visits;
    if (visits == 3) return ModifyDecision::Stop;
    v[0] ^= 0xFF;
    return ModifyDecision::Changed;
  });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(visits, 3);
  EXPECT_EQ(w.operation_count(), 1u);
}

TEST(ModifyRange, KeepEverywhereStillMakesLeavesPrivate) {
  Db db = table_of(400);
  WriteTxn w = db.write();
  auto keep = [&](ByteView, std::span<uint8_t>) -> Result<ModifyDecision, StorageError> {
    return ModifyDecision::Keep;
  };
  ASSERT_TRUE(w.table_entry_count("t").has_value());
  const PageId root = w.table_meta("t")->root;
  ASSERT_EQ(w.table_modify_range("t", {}, keep).value(), 0u);
  EXPECT_NE(w.table_meta("t")->root, root);
  EXPECT_EQ(w.operation_count(), 0u);
  EXPECT_GT(w.allocator().freed().size(), 3u);
  // Remembered paths are dropped by a walk that copies a leaf.
  ASSERT_TRUE(std::move(w).commit().has_value());
  WriteTxn w2 = db.write();
  ASSERT_TRUE(w2.table_delete("t", be64(5)).value());
  ASSERT_TRUE(w2.table_insert("t", be64(400), pattern(60, 400)).has_value());
  ASSERT_TRUE(w2.table_meta("t")->append_path.has_value());
  ASSERT_EQ(w2.table_modify_range("t", {}, keep).value(), 0u);
  EXPECT_FALSE(w2.table_meta("t")->append_path.has_value());
  EXPECT_FALSE(w2.table_meta("t")->delete_path.has_value());
  ASSERT_TRUE(std::move(w2).commit().has_value());
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.tables["t"].size(), 400u);
}

TEST(ModifyRange, RewritesInlineInPlaceAndOverflowIntoNewChains) {
  Db db = table_of(300);
  WriteTxn w = db.write();
  std::vector<uint64_t> visited;
  auto r = w.table_modify_range("t", be64(0), [&](ByteView key, std::span<uint8_t> v) -> Result<ModifyDecision, StorageError> {
    uint64_t k = load_be64(key.data());
    visited.push_back(k);
    if (k % 2 == 0) return ModifyDecision::Keep;
    for (uint8_t& b : v) b = static_cast<uint8_t>(b + 1);
    return ModifyDecision::Changed;
  });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, 150u);
  ASSERT_EQ(visited.size(), 300u);
  EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));
  const uint64_t scanned = db.mgr->scanned_entries();
  EXPECT_GE(scanned, 300u);
  ASSERT_TRUE(std::move(w).commit().has_value());
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  for (uint64_t i = 0; i < 300; ++i) {
    std::vector<uint8_t> v = pattern(i % 7 == 3 ? 9000 : 60, i);
    if (i % 2 == 1) {
      for (uint8_t& b : v) b = static_cast<uint8_t>(b + 1);
    }
    ASSERT_EQ(check.tables["t"].at(be64(i)), v) << i;
  }
}

TEST(ModifyRange, ChangedOverflowValueGetsAFreshChain) {
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(w.table_insert("t", be64(1), pattern(20000, 1)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  auto head_of = [](WriteTxn& w) {
    PageId root = w.table_meta("t")->root;
    EXPECT_TRUE(w.ensure_page_loaded(root).has_value());
    storage::LeafCell cell = storage::leaf_node::read_cell(w.dirty_pages().at(root)->bytes(), 0);
    EXPECT_EQ(cell.kind, storage::ValueKind::Overflow);
    return std::make_pair(load_u32(cell.value.data()), load_u32(cell.value.data() + 4));
  };
  WriteTxn w = db.write();
  ASSERT_TRUE(w.table_entry_count("t").has_value());
  auto [old_head, old_len] = head_of(w);
  auto r = w.table_modify_range("t", {}, [&](ByteView, std::span<uint8_t>) -> Result<ModifyDecision, StorageError> {
    return ModifyDecision::Changed;  // same bytes: the chain is still rewritten
  });
  ASSERT_TRUE(r.has_value());
  auto [new_head, new_len] = head_of(w);
  EXPECT_NE(new_head, old_head);
  EXPECT_EQ(new_len, old_len);
  const auto& freed = w.allocator().freed();
  EXPECT_NE(std::find(freed.begin(), freed.end(), old_head), freed.end());
  ASSERT_TRUE(std::move(w).commit().has_value());
  FileCheck check = check_file(*db.mgr);  // verifies the payload digest
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.tables["t"].at(be64(1)), pattern(20000, 1));
}

TEST(ModifyRange, CompiledFormStoresQueuedPairs) {
  Db db = table_of(100);
  WriteTxn w = db.write();
  KvPairVec pending;
  pending.push(be64(99), pattern(1, 1));  // stale: discarded by the call
  auto r = w.table_modify_range_compiled("t", be64(10), pending,
      [&](ByteView key, std::span<uint8_t> v) -> Result<ModifyDecision, StorageError> {
        uint64_t k = load_be64(key.data());
        if (k >= 20) return ModifyDecision::Stop;
        if (k % 2 == 0) {
          pending.push(Bytes(key.begin(), key.end()), pattern(500, k));  // longer: queued
          return ModifyDecision::Keep;
        }
        v[0] = 0;
        return ModifyDecision::Changed;
      });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, 10u);
  EXPECT_EQ(pending.size(), 5u);
  ASSERT_TRUE(std::move(w).commit().has_value());
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.tables["t"].at(be64(12)), pattern(500, 12));
  EXPECT_EQ(check.tables["t"].at(be64(99)), pattern(60, 99));
}

TEST(ModifyRange, VisitorFailureMarksTheTransaction) {
  Db db = table_of(10);
  WriteTxn w = db.write();
  auto r = w.table_modify_range<CallerError>("t", {}, [&](ByteView, std::span<uint8_t>) -> Result<ModifyDecision, CallerError> {
    return fail(CallerError(std::string("bad row")));
  });
  EXPECT_EQ(r.error().text, "bad row");
  EXPECT_EQ(w.state(), WriteTxn::State::Failed);
}

}  // namespace
}  // namespace dz::txn::test

namespace dz::txn::test {
namespace {

// Table "t" of 150 short rows (two leaves under one branch) whose cells of
// `dead` keys are rewritten as tombstones in the file; opened afresh.
Db with_tombstones(const std::vector<uint64_t>& dead) {
  Db db = Db::create(SyncMode::Off);
  {
    WriteTxn w = db.write();
    EXPECT_TRUE(w.create_table("t").has_value());
    for (uint64_t i = 0; i < 150; ++i) EXPECT_TRUE(w.table_insert("t", be64(i), pattern(60, i)).has_value());
    EXPECT_TRUE(std::move(w).commit().has_value());
  }
  ReadTxn snap = db.mgr->begin_read();
  auto leaves = snap.collect_leaf_pages("t");
  EXPECT_TRUE(leaves.has_value());
  for (const storage::PageRef& leaf : *leaves) {
    const PageId id = page::stored_page_id(leaf->bytes());
    patch_page(db, id, [&](storage::BodyMut b) {
      for (size_t i = 0; i < page::cell_count(b); ++i) {
        const uint16_t at = page::cell_offset(b, i);
        const uint64_t key = load_be64(&b[at + 6]);
        if (std::find(dead.begin(), dead.end(), key) != dead.end()) b[at + 6 + 8] = 2;
      }
    });
  }
  auto reopened = Db::open(db.io->image(), SyncMode::Off);
  EXPECT_TRUE(reopened.has_value());
  return std::move(*reopened);
}

TEST(TableVisit, TombstonesAreCountedButNeverVisited) {
  Db db = with_tombstones({3, 4, 149});
  WriteTxn w = db.write();
  const uint64_t before = db.mgr->scanned_entries();
  std::vector<uint64_t> seen;
  ASSERT_TRUE(w.table_scan_from("t", {}, [&](ByteView k, ByteView) -> Result<bool, StorageError> {
    seen.push_back(load_be64(k.data()));
    return true;
  }).has_value());
  EXPECT_EQ(seen.size(), 147u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 3), 0);
  EXPECT_EQ(db.mgr->scanned_entries() - before, 150u);
  uint64_t visits = 0;
  ASSERT_TRUE(w.table_modify_range("t", {}, [&](ByteView k, std::span<uint8_t>) -> Result<ModifyDecision, StorageError> {
    EXPECT_NE(load_be64(k.data()), 4u);
    ++visits;
    return ModifyDecision::Keep;
  }).has_value());
  EXPECT_EQ(visits, 147u);
  EXPECT_EQ(db.mgr->scanned_entries() - before, 300u);
}

TEST(ModifyRange, LeafOfOnlyTombstonesIsNotCopied) {
  std::vector<uint64_t> dead;
  for (uint64_t i = 0; i < 150; ++i) dead.push_back(i);
  Db db = with_tombstones(dead);
  WriteTxn w = db.write();
  ASSERT_EQ(w.table_modify_range("t", {}, [&](ByteView, std::span<uint8_t>) -> Result<ModifyDecision, StorageError> {
    ADD_FAILURE();
    return ModifyDecision::Keep;
  }).value(), 0u);
  EXPECT_TRUE(w.allocator().freed().empty());
  EXPECT_TRUE(w.allocator().allocated().empty());
}

}  // namespace
}  // namespace dz::txn::test
