#include <gtest/gtest.h>

#include "fixture.hpp"
#include "storage/page/page.hpp"
#include "txn/page_reader.hpp"

namespace dz::txn::test {
namespace {

namespace page = storage::page;

struct Scanned {
  Db db;
  std::vector<PageId> leaves;
  PageId root = 0;
};

Scanned table_with_leaves(size_t rows) {
  Scanned s{Db::create(SyncMode::Full, 1024), {}, 0};
  WriteTxn w = s.db.write();
  EXPECT_TRUE(w.create_table("t").has_value());
  for (uint64_t i = 0; i < rows; ++i) EXPECT_TRUE(w.table_insert("t", be64(i), pattern(100, i)).has_value());
  EXPECT_TRUE(std::move(w).commit().has_value());
  ReadTxn snap = s.db.mgr->begin_read();
  auto leaves = snap.collect_leaf_pages("t");
  EXPECT_TRUE(leaves.has_value());
  for (const auto& leaf : *leaves) s.leaves.push_back(page::stored_page_id(leaf->bytes()));
  s.root = snap.resolve_table("t")->root_page;
  return s;
}

TEST(PageCursorPath, PrefetchesCachedLeaves) {
  Scanned s = table_with_leaves(69 * 40);
  ASSERT_EQ(s.leaves.size(), 40u);
  ReadTxn snap = s.db.mgr->begin_read();
  ReaderBounds bounds{snap.txn_id(), snap.record().high_water_mark};
  SnapshotPageCache empty;
  PageCursorPath path(*s.db.mgr, empty, bounds);
  // The walk stack: the next leaf last.
  std::vector<PageId> pending(s.leaves.rbegin(), s.leaves.rend() - 1);
  auto first = path.fetch_page(s.leaves[0], pending);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(path.prefetched(), PageCursorPath::kMaxPrefetch);
  pending.pop_back();
  auto second = path.fetch_page(s.leaves[1], pending);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(page::stored_page_id((*second)->bytes()), s.leaves[1]);
  EXPECT_EQ(path.prefetched(), PageCursorPath::kMaxPrefetch - 1);
  // Asking for another page drops the prefetched ones.
  auto other = path.fetch_page(s.leaves[30], {});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(page::stored_page_id((*other)->bytes()), s.leaves[30]);
  EXPECT_EQ(path.prefetched(), 0u);
  // The prefetch stops at the first pending id that is not a leaf.
  std::vector<PageId> with_branch = {s.leaves[5], s.root, s.leaves[3], s.leaves[2]};
  ASSERT_TRUE(path.fetch_page(s.leaves[1], with_branch).has_value());
  EXPECT_EQ(path.prefetched(), 2u);
  auto beyond = path.fetch_page(bounds.page_bound, {});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(beyond.error().is(StorageErrorKind::PageOutOfBounds));
}

TEST(PageReaders, SnapshotAndWriteTransactionForms) {
  Scanned s = table_with_leaves(200);
  ReadTxn snap = s.db.mgr->begin_read();
  ReaderBounds bounds{snap.txn_id(), snap.record().high_water_mark};
  TxnPageReader reader(*s.db.mgr, snap.page_cache(), bounds);
  ASSERT_TRUE(reader.lookup(s.leaves[0]).has_value());
  EXPECT_NE(reader.source(s.leaves[0]), nullptr);
  EXPECT_TRUE(reader.get_shared(bounds.page_bound).error().is(StorageErrorKind::PageOutOfBounds));

  WriteTxn w = s.db.write();
  ASSERT_TRUE(w.table_insert("t", be64(0), bytes_of("changed")).has_value());
  WriteTxnPageReader wr(*s.db.mgr, w.dirty_pages(), bounds);
  // The first leaf was copied to a new id; the last one is still committed.
  PageId copied = 0;
  for (const auto& [id, pg] : w.dirty_pages()) {
    if (page::owner_stamp(pg->bytes()) == w.stamp() &&
        page::page_type(pg->bytes()) == static_cast<uint16_t>(storage::PageType::Leaf)) {
      copied = id;
    }
  }
  auto own = wr.get(copied);
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(own->first);
  auto committed = wr.get(s.leaves.back());
  ASSERT_TRUE(committed.has_value());
  EXPECT_TRUE(committed->first);
}

}  // namespace
}  // namespace dz::txn::test
