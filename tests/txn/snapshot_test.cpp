#include <gtest/gtest.h>

#include <unordered_map>

#include "fixture.hpp"
#include "storage/io/commit_slot.hpp"

namespace dz::txn::test {
namespace {

TEST(Writer, SingleWriterAndExpectedGeneration) {
  Db db = Db::create();
  {
    auto first = db.mgr->begin_write();
    ASSERT_TRUE(first.has_value());
    auto second = db.mgr->begin_write();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), "a write transaction is already active");
  }
  auto again = db.mgr->begin_write(0);
  ASSERT_TRUE(again.has_value() && again->has_value());
  ASSERT_TRUE((*again)->create_table("t").has_value());
  ASSERT_EQ(*std::move(**again).commit(), 1u);
  auto stale = db.mgr->begin_write(0);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->has_value());
  EXPECT_FALSE(db.mgr->writer_active());
  EXPECT_TRUE(db.mgr->begin_write(1).value().has_value());
}

TEST(Writer, TrivialCommitWritesNothing) {
  Db db = Db::create();
  db.io->clear_calls();
  WriteTxn w = db.write();
  EXPECT_EQ(*std::move(w).commit(), 0u);
  EXPECT_TRUE(db.io->calls().empty());
  EXPECT_FALSE(db.mgr->writer_active());
}

TEST(Snapshot, OldRowsSurviveLaterCommits) {
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    for (uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(w.table_insert("t", be64(i), pattern(120, i)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  ReadTxn old = db.mgr->begin_read();
  const uint32_t old_hwm = old.record().high_water_mark;
  for (uint64_t round = 1; round <= 100; ++round) {
    WriteTxn w = db.write();
    for (uint64_t i = 0; i < 300; ++i) {
      ASSERT_TRUE(w.table_insert("t", be64(i), pattern(120, i + 1000 * round)).has_value());
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  for (uint64_t i = 0; i < 300; ++i) {
    auto v = old.table_get("t", be64(i));
    ASSERT_TRUE(v.has_value()) << v.error().display();
    ASSERT_EQ(**v, pattern(120, i));
  }
  ReadTxn now = db.mgr->begin_read();
  EXPECT_EQ(**now.table_get("t", be64(7)), pattern(120, 7 + 100000));
  auto beyond = old.load_page(old_hwm);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().display(),
            "page page:" + std::to_string(old_hwm) + " is out of bounds (beyond high water mark)");
}

// Two distinct names whose commit-slot hashes agree.
std::pair<std::string, std::string> colliding_names() {
  std::unordered_map<uint32_t, std::string> seen;
  for (uint64_t i = 0;; ++i) {
    std::string name = "table_" + std::to_string(i);
    auto [it, fresh] = seen.emplace(storage::named_table_hash(name), name);
    if (!fresh) return {it->second, name};
  }
}

TEST(Snapshot, NameHashCollision) {
  auto [a, b] = colliding_names();
  ASSERT_EQ(storage::named_table_hash(a), storage::named_table_hash(b));
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", storage::named_table_hash(a));
  const std::string text =
      "table name " + b + " collides with existing table " + a + " in commit-slot hash " + hex;

  Db db = Db::create();
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table(a).has_value());
    auto r = w.create_table(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), text);
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  {
    WriteTxn w = db.write();
    auto r = w.create_table(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), text);
  }
}

}  // namespace
}  // namespace dz::txn::test
