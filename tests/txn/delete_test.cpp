#include <gtest/gtest.h>

#include <algorithm>

#include "base/chacha.hpp"
#include "base/le.hpp"
#include "fixture.hpp"
#include "storage/page/page.hpp"

namespace dz::txn::test {
namespace {

namespace page = storage::page;

bool freed_holds(const WriteTxn& w, PageId id) {
  const auto& f = w.allocator().freed();
  return std::find(f.begin(), f.end(), id) != f.end();
}

// A committed table "t" of keys [0, n) with 100-byte values.
Db table_of(uint64_t n) {
  Db db = Db::create();
  WriteTxn w = db.write();
  EXPECT_TRUE(w.create_table("t").has_value());
  for (uint64_t i = 0; i < n; ++i) EXPECT_TRUE(w.table_insert("t", be64(i), pattern(100, i)).has_value());
  EXPECT_TRUE(std::move(w).commit().has_value());
  return db;
}

TEST(Delete, LastKeyOfASingleLeafLeavesAnEmptyRootLeaf) {
  Db db = table_of(1);
  WriteTxn w = db.write();
  auto r = w.table_delete("t", be64(0));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(*r);
  const TreeMeta* m = w.table_meta("t");
  EXPECT_EQ(m->entry_count, 0u);
  EXPECT_EQ(m->depth, 1);
  ASSERT_TRUE(w.dirty_pages().contains(m->root));
  EXPECT_EQ(page::page_type(w.dirty_pages().at(m->root)->bytes()),
            static_cast<uint16_t>(storage::PageType::Leaf));
  ASSERT_TRUE(std::move(w).commit().has_value());
  ReadTxn snap = db.mgr->begin_read();
  EXPECT_EQ(snap.resolve_table("t")->entry_count, 0u);
  EXPECT_FALSE(snap.table_get("t", be64(0))->has_value());
}

TEST(Delete, EmptiedRightLeafCollapsesTheRoot) {
  Db db = table_of(70);  // leaves of 69 and 1 under one branch
  WriteTxn w = db.write();
  ASSERT_EQ(w.table_entry_count("t").value(), 70u);
  const TreeMeta before = *w.table_meta("t");
  ASSERT_EQ(before.depth, 2);
  const PageId old_root = before.root;
  ASSERT_TRUE(w.ensure_page_loaded(old_root).has_value());
  const storage::BodyView rb = w.dirty_pages().at(old_root)->bytes();
  const PageId left = load_u32(&rb[page::cell_offset(rb, 0)]);
  const PageId right = page::link(rb);
  ASSERT_TRUE(w.table_delete("t", be64(69)).value());
  const TreeMeta* m = w.table_meta("t");
  EXPECT_EQ(m->depth, 1);
  EXPECT_EQ(m->entry_count, 69u);
  EXPECT_EQ(m->root, left);
  ASSERT_TRUE(w.ensure_page_loaded(m->root).has_value());
  EXPECT_EQ(page::cell_count(w.dirty_pages().at(m->root)->bytes()), 69);
  EXPECT_TRUE(freed_holds(w, right));
  EXPECT_TRUE(freed_holds(w, old_root));
  ASSERT_TRUE(std::move(w).commit().has_value());
  ReadTxn snap = db.mgr->begin_read();
  EXPECT_EQ(*snap.table_get("t", be64(68)), pattern(100, 68));
  EXPECT_FALSE(snap.table_get("t", be64(69))->has_value());
}

TEST(Delete, AbsentKeyChangesNothing) {
  Db db = table_of(200);
  WriteTxn w = db.write();
  ASSERT_TRUE(w.table_entry_count("t").has_value());
  const TreeMeta before = *w.table_meta("t");
  const uint64_t ops = w.operation_count();
  for (uint64_t k : {uint64_t{1000}, uint64_t{5000}}) {
    auto r = w.table_delete("t", be64(k));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(w.table_meta("t")->root, before.root);
  EXPECT_EQ(w.table_meta("t")->entry_count, 200u);
  EXPECT_EQ(w.operation_count(), ops);
  EXPECT_TRUE(w.allocator().freed().empty());
}

TEST(Delete, AscendingDeletesInOneLeafTakeTheFastPathAndStayConsistent) {
  Db db = table_of(500);
  WriteTxn w = db.write();
  // Every other key, ascending, then the rest descending.
  for (uint64_t k = 0; k < 500; k += 2) ASSERT_TRUE(w.table_delete("t", be64(k)).value()) << k;
  ASSERT_TRUE(w.table_meta("t")->delete_path.has_value());
  for (uint64_t k = 499; k >= 401; k -= 2) ASSERT_TRUE(w.table_delete("t", be64(k)).value()) << k;
  EXPECT_EQ(w.table_meta("t")->entry_count, 200u);
  for (uint64_t k = 0; k < 500; ++k) {
    auto v = w.table_get("t", be64(k));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->has_value(), k % 2 == 1 && k < 401) << k;
  }
  ASSERT_TRUE(std::move(w).commit().has_value());
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.tables["t"].size(), 200u);
}

TEST(Delete, OverflowValueQueuesEveryChainPage) {
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(w.table_insert("t", be64(1), pattern(20000, 1)).has_value());  // 3 pages
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  WriteTxn w = db.write();
  ASSERT_TRUE(w.table_delete("t", be64(1)).value());
  // The leaf copy's old id plus the three chain pages.
  EXPECT_EQ(w.allocator().freed().size(), 4u);
  ASSERT_TRUE(std::move(w).commit().has_value());
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
}

TEST(Delete, ZeroRecordedCountWhileAKeyRemainsIsCorruption) {
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(w.table_insert("t", be64(1), pattern(10, 1)).has_value());
    ASSERT_TRUE(w.table_insert("t", be64(2), pattern(10, 2)).has_value());
    ASSERT_TRUE(w.table_delete("t", be64(1)).value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  WriteTxn w = db.write();
  ASSERT_TRUE(w.table_entry_count("t").has_value());
  const_cast<TreeMeta*>(w.table_meta("t"))->entry_count = 0;
  auto r = w.table_delete("t", be64(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "database file is corrupted");
  EXPECT_EQ(w.state(), WriteTxn::State::Failed);
  EXPECT_EQ(w.table_get("t", be64(2)).error().display(),
            "write transaction cannot be committed because an earlier mutation failed; roll it back");
}

// Random inserts and deletes against an ordered map, with an in-transaction
// read-back and a whole-file check after each commit.
// Long keys make narrow branches, so trees grow deep and inner branches
// lose their last separators.
void random_deletes(uint64_t seed, size_t key_padding) {
  SCOPED_TRACE("padding " + std::to_string(key_padding));
  ChaCha12Rng rng = ChaCha12Rng::from_u64(seed);
  auto key_of = [&](uint64_t k) {
    std::vector<uint8_t> key = be64(k);
    key.resize(8 + key_padding, static_cast<uint8_t>(k));
    return key;
  };
  Db db = Db::create(SyncMode::Full, 128);
  Rows model;
  int max_depth = 0;
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  for (int c = 0; c < 40; ++c) {
    WriteTxn w = db.write();
    const int ops = 50 + static_cast<int>(rng.next_below(600));
    const uint64_t span = c % 10 == 9 ? 50 : 4000;  // some commits empty most of the tree
    for (int op = 0; op < ops; ++op) {
      uint64_t k = rng.next_below(4000);
      if (rng.next_below(100) < 45 && k < 4000 - span + 50) {
        size_t len = rng.next_below(20) == 0 ? 2500 + rng.next_below(9000) : rng.next_below(150);
        std::vector<uint8_t> v = pattern(len, rng.next_u64());
        ASSERT_TRUE(w.table_insert("t", key_of(k), v).has_value());
        model[key_of(k)] = v;
      } else {
        // Runs of ascending deletes exercise the fast path.
        uint64_t run = rng.next_below(4) == 0 ? 1 + rng.next_below(60) : 1;
        for (uint64_t j = k; j < k + run; ++j) {
          auto r = w.table_delete("t", key_of(j));
          ASSERT_TRUE(r.has_value()) << r.error().display();
          ASSERT_EQ(*r, model.erase(key_of(j)) == 1) << j;
        }
      }
    }
    ASSERT_EQ(w.table_meta("t")->entry_count, model.size());
    max_depth = std::max<int>(max_depth, w.table_meta("t")->depth);
    ASSERT_TRUE(std::move(w).commit().has_value());
    FileCheck check = check_file(*db.mgr);
    ASSERT_TRUE(check.problems.empty()) << "commit " << c << ": " << check.problems.front();
    ASSERT_EQ(check.tables["t"], model) << "commit " << c;
  }
  if (key_padding > 0) {
    EXPECT_GE(max_depth, 3);
  }
}

TEST(Delete, RandomInsertsAndDeletesMatchAnOrderedMap) {
  random_deletes(0xDE1E7E, 0);
  random_deletes(0xC011A95E, 700);
}

}  // namespace
}  // namespace dz::txn::test
