#include <gtest/gtest.h>

#include <thread>

#include "base/le.hpp"
#include "storage/page/leaf_node.hpp"
#include "fixture.hpp"
#include "txn/scope_cells.hpp"

namespace dz::txn::test {
namespace {

TEST(WriteGate, CancellationMarksTheTransaction) {
  Db db = Db::create();
  WriteTxn w = db.write();
  ASSERT_TRUE(w.create_table("t").has_value());
  CancelFlag flag = CancelFlag::make();
  w.set_cancel_token(flag);
  ASSERT_TRUE(w.table_insert("t", be64(1), bytes_of("a")).has_value());
  flag.cancel();
  auto r = w.table_insert("t", be64(2), bytes_of("b"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(StorageErrorKind::Interrupted));
  auto c = std::move(w).commit();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is(StorageErrorKind::Interrupted));
  EXPECT_FALSE(db.mgr->writer_active());
  EXPECT_EQ(db.mgr->generation(), 0u);
}

TEST(WriteGate, FailedMutationRefusesLaterWork) {
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(w.table_insert("t", be64(1), pattern(5000, 1)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  WriteTxn w = db.write();
  EXPECT_TRUE(w.table_get("missing", be64(1)).error().is(StorageErrorKind::TableNotFound));
  EXPECT_EQ(w.state(), WriteTxn::State::Healthy);  // reads never mark
  // Freeing a chain from a page that is not an overflow page fails and marks.
  auto r = w.free_overflow_chain(0xFFFFFFF0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(w.state(), WriteTxn::State::Failed);
  auto next = w.table_insert("t", be64(2), bytes_of("x"));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().display(),
            "write transaction cannot be committed because an earlier mutation failed; roll it back");
}

TEST(WriteTxnReads, OwnChangesAndNodeId) {
  Db db = Db::create();
  WriteTxn w = db.write();
  ASSERT_TRUE(w.create_table("t").has_value());
  ASSERT_TRUE(w.table_insert("t", be64(1), pattern(9000, 3)).has_value());
  EXPECT_EQ(**w.table_get("t", be64(1)), pattern(9000, 3));
  EXPECT_FALSE(w.table_get("t", be64(2))->has_value());
  auto old = w.table_insert_returning_old("t", be64(1), bytes_of("new"));
  ASSERT_TRUE(old.has_value() && old->has_value());
  EXPECT_EQ((*old)->bytes, pattern(9000, 3));
  EXPECT_FALSE(w.table_insert_returning_old("t", be64(5), bytes_of("five"))->has_value());
  uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(*w.store_node_id(id), 1);
  EXPECT_EQ(*w.store_node_id(id), 0);
  EXPECT_EQ(*w.table_entry_count("t"), 2u);
  ASSERT_TRUE(std::move(w).commit().has_value());
  EXPECT_EQ(db.mgr->commit_record().entry_count, 1u);
}

TEST(ReadTxnTest, BudgetAndOverflowReads) {
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(w.table_insert("t", be64(1), pattern(8093, 1)).has_value());
    ASSERT_TRUE(w.table_insert("t", be64(2), pattern(11, 2)).has_value());
    ASSERT_TRUE(w.table_insert("t", be64(3), {}).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  ReadTxn snap = db.mgr->begin_read();
  auto budget = std::make_shared<ReadBudget>();
  budget->remaining = 10;
  budget->per_value_limit = 100000;
  snap.set_budget(budget);
  EXPECT_TRUE(snap.table_get("t", be64(3))->has_value());  // zero bytes always pass
  auto r = snap.table_get("t", be64(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "read materialization budget exceeded: value is 11 bytes, per-value limit is 100000 "
            "bytes, 10 bytes remain");
  EXPECT_EQ(budget->remaining.load(), 10u);
  budget->remaining = 1 << 20;
  EXPECT_EQ(**snap.table_get("t", be64(1)), pattern(8093, 1));

  // The two-page chain read as if it were declared one page long.
  TableDescriptor d = *snap.resolve_table("t");
  auto leaf = db.mgr->fetch_page(d.root_page);
  storage::LeafCell cell = storage::leaf_node::read_cell((*leaf)->bytes(), 0);
  PageId head = load_u32(cell.value.data());
  OverflowPageSource source = [&](PageId id) -> const Page* {
    auto pg = db.mgr->fetch_page(id);
    return pg ? pg->get() : nullptr;
  };
  OverflowPageLoader loader = [](PageId) -> Result<void, StorageError> { return {}; };
  auto bad = read_overflow_value(source, loader, head, 8092, nullptr, nullptr, storage::MerkleScheme::Blake3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "corrupted overflow chain: chain has more than 1 pages for 8092 bytes");
  // No head page means no payload digest: only a file without Merkle
  // digests reads such a reference as empty.
  EXPECT_TRUE(read_overflow_value(source, loader, 0, 0, nullptr, nullptr, storage::MerkleScheme::None)->empty());
  EXPECT_EQ(read_overflow_value(source, loader, 0, 0, nullptr, nullptr, storage::MerkleScheme::Blake3).error().display(),
            "corrupted overflow chain: overflow head 0 is missing its logical payload digest");
  EXPECT_FALSE(snap.read_overflow_with_digest(0, 0).has_value());
}

TEST(ReadTxnTest, NameMapStopsAt256AndListing) {
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    for (int i = 0; i < 300; ++i) {
      std::string name = "t" + std::to_string(i);
      ASSERT_TRUE(w.create_table(name).has_value());
      ASSERT_TRUE(w.table_insert(name, be64(i), bytes_of("v")).has_value());
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  for (int round = 0; round < 2; ++round) {
    ReadTxn snap = db.mgr->begin_read();
    for (int i = 0; i < 300; ++i) {
      auto v = snap.table_get("t" + std::to_string(i), be64(i));
      ASSERT_TRUE(v.has_value() && v->has_value()) << i;
    }
  }
  auto tables = db.mgr->list_named_tables();
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(tables->size(), 300u);
  ReadTxn snap = db.mgr->begin_read();
  EXPECT_TRUE(snap.table_get("nope", be64(1)).error().is(StorageErrorKind::TableNotFound));
}

TEST(ScopeCells, CountsReachRegisteredCells) {
  Db db = Db::create();
  ScopeCellGuard a = register_thread_scope(db.mgr->id());
  {
    ScopeCellGuard b = register_thread_scope(db.mgr->id());
    ScopeCellGuard other = register_thread_scope(db.mgr->id() + 1000);
    EXPECT_EQ(thread_scope_cells(db.mgr->id()).size(), 2u);
  }
  EXPECT_EQ(thread_scope_cells(db.mgr->id()).size(), 1u);
  ReadTxn snap = db.mgr->begin_read();
  ScopeCellGuard explain = snap.refresh_scope_cells();
  size_t seen_by_worker = 0;
  std::thread worker([&] { seen_by_worker = snap.live_scope_cells().size(); });
  worker.join();
  EXPECT_EQ(seen_by_worker, 2u);  // the begin-time cell and the refreshed one
}

}  // namespace
}  // namespace dz::txn::test
