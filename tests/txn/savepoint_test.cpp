#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.hpp"

namespace dz::txn::test {
namespace {

DeferredFkCheck check_named(std::string name) {
  DeferredFkCheck c;
  c.constraint = std::move(name);
  return c;
}

TEST(Savepoint, RollbackDropsLaterRowsAndPagesAndReusesTheirIds) {
  Db db = Db::create();
  WriteTxn w = db.write();
  ASSERT_TRUE(w.create_table("t").has_value());
  for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(w.table_insert("t", be64(i), pattern(100, i)).has_value());
  w.push_deferred_fk_check(check_named("before"));
  const size_t allocated = w.allocator().allocated().size();
  Savepoint sp = w.savepoint().value();
  for (uint64_t i = 100; i < 400; ++i) ASSERT_TRUE(w.table_insert("t", be64(i), pattern(100, i)).has_value());
  ASSERT_TRUE(w.table_delete("t", be64(5)).value());
  ASSERT_TRUE(w.create_table("u").has_value());
  w.push_deferred_fk_check(check_named("after"));
  std::vector<PageId> later(w.allocator().allocated().begin() + allocated, w.allocator().allocated().end());
  ASSERT_FALSE(later.empty());

  ASSERT_TRUE(w.rollback_to_savepoint(std::move(sp)).has_value());
  for (PageId id : later) EXPECT_FALSE(w.dirty_pages().contains(id)) << id;
  EXPECT_EQ(w.allocator().allocated().size(), allocated);
  ASSERT_EQ(w.deferred_fk_checks().size(), 1u);
  EXPECT_EQ(w.deferred_fk_checks()[0].constraint, "before");
  EXPECT_EQ(w.table_entry_count("u").error().display(), "table not found: u");
  EXPECT_EQ(w.table_entry_count("t").value(), 100u);
  EXPECT_TRUE(w.table_get("t", be64(5))->has_value());
  EXPECT_FALSE(w.table_get("t", be64(100))->has_value());
  // The next allocations take the ids the rolled-back work had.
  ASSERT_TRUE(w.table_insert("t", be64(100), pattern(100, 100)).has_value());
  ASSERT_TRUE(w.table_insert("t", be64(1000), pattern(3000, 1)).has_value());
  std::vector<PageId> again(w.allocator().allocated().begin() + allocated, w.allocator().allocated().end());
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(std::equal(again.begin(), again.end(), later.begin()));

  ASSERT_TRUE(std::move(w).commit().has_value());
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.tables["t"].size(), 102u);
  EXPECT_FALSE(check.tables.contains("u"));
}

TEST(Savepoint, PagesWrittenBeforeASavepointAreCopiedAfterIt) {
  Db db = Db::create();
  WriteTxn w = db.write();
  ASSERT_TRUE(w.create_table("t").has_value());
  ASSERT_TRUE(w.table_insert("t", be64(1), pattern(10, 1)).has_value());
  const PageId root = w.table_meta("t")->root;
  Savepoint sp = w.savepoint().value();
  ASSERT_TRUE(w.table_insert("t", be64(2), pattern(10, 2)).has_value());
  EXPECT_NE(w.table_meta("t")->root, root);
  EXPECT_EQ(storage::page::cell_count(w.dirty_pages().at(root)->bytes()), 1);
  ASSERT_TRUE(w.rollback_to_savepoint(std::move(sp)).has_value());
  EXPECT_EQ(w.table_meta("t")->root, root);
}

TEST(Savepoint, RollbackHealsAMarkedTransaction) {
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(w.table_insert("t", be64(1), pattern(10, 1)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  WriteTxn w = db.write();
  ASSERT_TRUE(w.table_insert("t", be64(2), pattern(10, 2)).has_value());
  Savepoint outer = w.savepoint().value();
  ASSERT_TRUE(w.table_insert("t", be64(3), pattern(10, 3)).has_value());
  Savepoint inner = w.savepoint().value();
  // A failing statement: a batch that wrote a chain, then met a bad key.
  std::vector<KvPair> batch = {{std::vector<uint8_t>(2049, 0xFF), pattern(1, 1)}, {be64(1), pattern(5000, 1)}};
  ASSERT_FALSE(w.table_put_batch("t", batch).has_value());
  ASSERT_EQ(w.state(), WriteTxn::State::Failed);
  ASSERT_TRUE(w.rollback_to_savepoint(std::move(inner)).has_value());
  EXPECT_EQ(w.state(), WriteTxn::State::Healthy);
  EXPECT_TRUE(w.table_get("t", be64(3))->has_value());
  ASSERT_TRUE(w.rollback_to_savepoint(std::move(outer)).has_value());
  EXPECT_FALSE(w.table_get("t", be64(3))->has_value());
  ASSERT_TRUE(w.table_insert("t", be64(4), pattern(10, 4)).has_value());
  ASSERT_TRUE(std::move(w).commit().has_value());
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  Rows want = {{be64(1), pattern(10, 1)}, {be64(2), pattern(10, 2)}, {be64(4), pattern(10, 4)}};
  EXPECT_EQ(check.tables["t"], want);
}

TEST(Savepoint, KeptSavepointCommitsEverything) {
  Db db = Db::create();
  WriteTxn w = db.write();
  ASSERT_TRUE(w.create_table("t").has_value());
  Savepoint sp = w.savepoint().value();
  for (uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(w.table_insert("t", be64(i), pattern(90, i)).has_value());
  ASSERT_TRUE(std::move(w).commit().has_value());
  db.reopen();
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.tables["t"].size(), 200u);
}

}  // namespace
}  // namespace dz::txn::test
