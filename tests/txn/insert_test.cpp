#include <gtest/gtest.h>

#include <random>

#include "base/le.hpp"
#include "fixture.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::txn::test {
namespace {

namespace page = storage::page;

// Leaf pages of a committed table in key order, through a snapshot.
std::vector<storage::PageRef> leaves_of(TxnManager& mgr, std::string_view table) {
  ReadTxn snap = mgr.begin_read();
  auto leaves = snap.collect_leaf_pages(table);
  EXPECT_TRUE(leaves.has_value());
  return leaves ? *leaves : std::vector<storage::PageRef>{};
}

TEST(Insert, AscendingKeysFillEveryLeafButTheLast) {
  Db db = Db::create(SyncMode::Full, 4096);
  const uint64_t n = 100000;
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    for (uint64_t i = 0; i < n; ++i) {
      auto r = w.table_insert("t", be64(i), pattern(100, i));
      ASSERT_TRUE(r.has_value()) << r.error().display();
      ASSERT_EQ(*r, 1);
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  std::vector<storage::PageRef> leaves = leaves_of(*db.mgr, "t");
  ASSERT_EQ(leaves.size(), 1450u);
  for (size_t i = 0; i + 1 < leaves.size(); ++i) {
    ASSERT_EQ(page::cell_count(leaves[i]->bytes()), 69) << "leaf " << i;
  }
  EXPECT_EQ(page::cell_count(leaves.back()->bytes()), 19);

  db.reopen();
  WriteTxn w = db.write();
  EXPECT_EQ(*w.table_entry_count("t"), n);
  ReadTxn snap = db.mgr->begin_read();
  for (uint64_t i = 0; i < n; i += 1) {
    auto v = snap.table_get("t", be64(i));
    ASSERT_TRUE(v.has_value() && v->has_value()) << i;
    ASSERT_EQ(**v, pattern(100, i)) << i;
  }
}

TEST(Insert, KeyTooLargeLeavesTheTransactionUsable) {
  Db db = Db::create();
  WriteTxn w = db.write();
  ASSERT_TRUE(w.create_table("t").has_value());
  std::vector<uint8_t> big(2049, 'k');
  auto r = w.table_insert("t", big, bytes_of("v"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "key too large: 2049 bytes (max 2048)");
  big.pop_back();
  ASSERT_TRUE(w.table_insert("t", big, bytes_of("v")).has_value());
  ASSERT_TRUE(std::move(w).commit().has_value());
}

TEST(Insert, ValuesAroundTheInlineLimit) {
  Db db = Db::create();
  struct Case {
    size_t length;
    storage::ValueKind kind;
    size_t chain_pages;
  };
  const Case cases[] = {{1920, storage::ValueKind::Inline, 0},
                        {1921, storage::ValueKind::Overflow, 1},
                        {8092, storage::ValueKind::Overflow, 1},
                        {8093, storage::ValueKind::Overflow, 2},
                        {20000, storage::ValueKind::Overflow, 3}};
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    for (const Case& c : cases) {
      ASSERT_TRUE(w.table_insert("t", be64(c.length), pattern(c.length, c.length)).has_value());
    }
    // Replacing an overflow value frees its chain.
    ASSERT_EQ(*w.table_insert("t", be64(20000), pattern(20000, 1)), 0);
    EXPECT_EQ(w.allocator().freed().size(), 3u);
    ASSERT_TRUE(w.table_insert("t", be64(20000), pattern(20000, 20000)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  std::vector<storage::PageRef> leaves = leaves_of(*db.mgr, "t");
  ASSERT_EQ(leaves.size(), 1u);
  ReadTxn snap = db.mgr->begin_read();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].length);
    storage::LeafCell cell = storage::leaf_node::read_cell(leaves[0]->bytes(), i);
    EXPECT_EQ(cell.kind, cases[i].kind);
    if (cell.kind == storage::ValueKind::Overflow) {
      ASSERT_EQ(cell.value.size(), 8u);
      EXPECT_EQ(load_u32(cell.value.data() + 4), cases[i].length);
      size_t pages = 0;
      for (PageId p = load_u32(cell.value.data()); p != 0; ++pages) {
        auto pg = db.mgr->fetch_page(p);
        ASSERT_TRUE(pg.has_value());
        EXPECT_EQ(page::page_type((*pg)->bytes()), 3);
        p = page::link((*pg)->bytes());
      }
      EXPECT_EQ(pages, cases[i].chain_pages);
    }
    auto v = snap.table_get("t", be64(cases[i].length));
    ASSERT_TRUE(v.has_value() && v->has_value());
    EXPECT_EQ(**v, pattern(cases[i].length, cases[i].length));
  }
  FileCheck check = check_file(*db.mgr);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
}

TEST(Insert, OverflowReferenceBytes) {
  // A fresh transaction on a new file allocates overflow ids from 1 upward;
  // six one-page chains first make the seventh chain start at page 7.
  Db db = Db::create();
  WriteTxn w = db.write();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(w.write_overflow_chain(pattern(2000, i)).has_value());
  auto r = w.write_overflow_chain(pattern(10000, 9));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, storage::ValueKind::Overflow);
  EXPECT_EQ(r->second, (std::vector<uint8_t>{0x07, 0, 0, 0, 0x10, 0x27, 0, 0}));
}

TEST(Insert, RandomOrderSplitsKeepTheTreeSound) {
  Db db = Db::create();
  WriteTxn w = db.write();
  ASSERT_TRUE(w.create_table("t").has_value());
  Rows model;
  for (uint64_t i = 0; i < 6000; ++i) {
    uint64_t k = (i * 7919) % 6007;
    std::vector<uint8_t> v = pattern(50 + (k % 300), k);
    ASSERT_TRUE(w.table_insert("t", be64(k), v).has_value());
    model[be64(k)] = v;
  }
  ASSERT_TRUE(std::move(w).commit().has_value());
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.tables["t"], model);
}

// Puts that land inside the leaf the previous write touched start from its
// remembered path instead of a descent. Seeded runs of puts (new keys,
// overwrites, values past the inline limit) and deletes, mostly inside one
// leaf, then a jump elsewhere: the tree ends page for page as the road
// that always descends (a located position, as the SQL layer writes)
// leaves it, and holds what a map holds.
TEST(Insert, PutsInsideTheLastWrittenLeafMatchTheDescendingRoad) {
  const uint64_t seed = 0x1eaf;
  SCOPED_TRACE("seed " + std::to_string(seed));
  Db fast = Db::create(), descending = Db::create();
  Rows base;
  for (uint64_t k = 0; k < 20000; k += 2) base[be64(k)] = pattern(20 + k % 40, k);
  for (Db* db : {&fast, &descending}) {
    WriteTxn w = db->write();
    ASSERT_TRUE(w.create_table("t").has_value());
    for (const auto& [k, v] : base) ASSERT_TRUE(w.table_insert("t", k, v).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  std::mt19937_64 rng(seed);
  WriteTxn wf = fast.write(), wd = descending.write();
  Rows model = base;
  for (int run = 0; run < 400; ++run) {
    uint64_t k = rng() % 20500;
    const int length = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < length; ++i, k += 1 + rng() % 3) {
      const std::vector<uint8_t> key = be64(k);
      if (rng() % 8 == 0) {
        auto a = wf.table_delete("t", key), b = wd.table_delete("t", key);
        ASSERT_TRUE(a.has_value() && b.has_value());
        ASSERT_EQ(*a, *b);
        model.erase(key);
        continue;
      }
      const std::vector<uint8_t> value = pattern(rng() % 50 == 0 ? 3000 : 10 + rng() % 120, rng());
      ASSERT_TRUE(wf.table_insert("t", key, value).has_value());
      auto pos = wd.locate_insert_position("t", key, value.size());
      ASSERT_TRUE(pos.has_value());
      ASSERT_TRUE(wd.insert_at_position("t", key, value, *pos).has_value());
      ASSERT_TRUE(wd.finish_positioned_write().has_value());
      model[key] = value;
    }
  }
  EXPECT_EQ(wf.table_meta("t")->root, wd.table_meta("t")->root);
  ASSERT_TRUE(std::move(wf).commit().has_value());
  ASSERT_TRUE(std::move(wd).commit().has_value());
  const std::vector<storage::PageRef> a = leaves_of(*fast.mgr, "t"), b = leaves_of(*descending.mgr, "t");
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(page::stored_page_id(a[i]->bytes()), page::stored_page_id(b[i]->bytes())) << "leaf " << i;
    const storage::BodyView x = a[i]->bytes(), y = b[i]->bytes();
    ASSERT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end())) << "leaf " << i;
  }
  FileCheck check = check_file(*fast.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.tables["t"], model);
}

}  // namespace
}  // namespace dz::txn::test
