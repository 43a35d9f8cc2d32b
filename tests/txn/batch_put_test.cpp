#include <gtest/gtest.h>

#include "base/chacha.hpp"
#include "fixture.hpp"

namespace dz::txn::test {
namespace {

const char* kFailed =
    "write transaction cannot be committed because an earlier mutation failed; roll it back";

Db table_of(uint64_t n, size_t value_len = 100) {
  Db db = Db::create(SyncMode::Full, 1024);
  WriteTxn w = db.write();
  EXPECT_TRUE(w.create_table("t").has_value());
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_TRUE(w.table_insert("t", be64(i * 2), pattern(value_len, i)).has_value());
  }
  EXPECT_TRUE(std::move(w).commit().has_value());
  return db;
}

TEST(BatchPut, AbsentKeysTouchNoLeafAndFreeTheirChains) {
  Db db = table_of(300);
  WriteTxn w = db.write();
  ASSERT_TRUE(w.table_entry_count("t").has_value());
  const PageId root = w.table_meta("t")->root;
  std::vector<KvPair> batch = {{be64(1), pattern(5000, 1)}, {be64(3), pattern(10, 3)},
                               {be64(10001), pattern(3000, 4)}};
  auto r = w.table_put_batch("t", batch);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(w.table_meta("t")->root, root);
  EXPECT_EQ(w.operation_count(), 0u);
  // Every page the batch allocated (the two prepared chains) is freed again.
  EXPECT_EQ(w.allocator().allocated().size(), 2u);
  EXPECT_EQ(w.allocator().freed(), w.allocator().allocated());
  for (const auto& [id, pg] : w.dirty_pages()) {
    if (storage::page::page_type(pg->bytes()) != static_cast<uint16_t>(storage::PageType::Leaf)) continue;
    EXPECT_NE(storage::page::owner_stamp(pg->bytes()), w.stamp()) << "leaf " << id << " was copied";
  }
  ASSERT_TRUE(std::move(w).commit().has_value());
}

TEST(BatchPut, OversizedKeyRefusesAndMarksOnlyAfterAChainWasWritten) {
  Db db = table_of(10);
  const std::vector<uint8_t> big(2049, 0xFF);  // sorts after every 8-byte key
  {
    WriteTxn w = db.write();
    std::vector<KvPair> batch = {{big, pattern(10, 1)}};
    auto r = w.table_put_batch("t", batch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "key too large: 2049 bytes (max 2048)");
    EXPECT_EQ(w.state(), WriteTxn::State::Healthy);
    ASSERT_TRUE(w.table_insert("t", be64(1), pattern(3, 3)).has_value());
  }
  WriteTxn w = db.write();
  std::vector<KvPair> batch = {{big, pattern(10, 1)}, {be64(4), pattern(1921, 2)}};
  auto r = w.table_put_batch("t", batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "key too large: 2049 bytes (max 2048)");
  EXPECT_EQ(w.table_get("t", be64(4)).error().display(), kFailed);
  EXPECT_EQ(w.table_delete("t", be64(4)).error().display(), kFailed);
  EXPECT_EQ(std::move(w).commit().error().display(), kFailed);
}

TEST(BatchPut, DescendingBatchOverManyLeavesReplacesEveryValue) {
  Db db = table_of(1000);
  WriteTxn w = db.write();
  std::vector<KvPair> batch;
  for (uint64_t i = 1000; i-- > 0;) {
    // Longer values force splits; some become overflow values.
    size_t len = i % 97 == 0 ? 4000 : i % 3 == 0 ? 300 : 100;
    batch.emplace_back(be64(i * 2), pattern(len, i + 7));
  }
  batch.emplace_back(be64(10), pattern(50, 1));  // repeated: the later write wins
  auto r = w.table_put_batch("t", batch);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, batch.size());
  EXPECT_EQ(w.operation_count(), 1u);
  EXPECT_EQ(w.table_meta("t")->entry_count, 1000u);
  ASSERT_TRUE(std::move(w).commit().has_value());
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  const Rows& rows = check.tables["t"];
  ASSERT_EQ(rows.size(), 1000u);
  for (uint64_t i = 0; i < 1000; ++i) {
    size_t len = i % 97 == 0 ? 4000 : i % 3 == 0 ? 300 : 100;
    std::vector<uint8_t> want = i == 5 ? pattern(50, 1) : pattern(len, i + 7);
    ASSERT_EQ(rows.at(be64(i * 2)), want) << i;
  }
}

TEST(BatchPut, ReplacedOverflowValuesFreeTheirChains) {
  Db db = table_of(20, 9000);  // each value a two-page chain
  WriteTxn w = db.write();
  std::vector<KvPair> batch;
  for (uint64_t i = 0; i < 20; ++i) batch.emplace_back(be64(i * 2), pattern(i % 2 ? 10 : 3000, i));
  ASSERT_TRUE(w.table_put_batch("t", batch).has_value());
  ASSERT_TRUE(std::move(w).commit().has_value());
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  for (uint64_t i = 0; i < 20; ++i) EXPECT_EQ(check.tables["t"].at(be64(i * 2)), pattern(i % 2 ? 10 : 3000, i));
}

TEST(BatchPut, EmptyBatchAnswersZeroEvenWhenMarked) {
  Db db = table_of(1);
  WriteTxn w = db.write();
  ASSERT_TRUE(w.table_entry_count("t").has_value());
  const_cast<TreeMeta*>(w.table_meta("t"))->entry_count = 0;
  ASSERT_FALSE(w.table_delete("t", be64(0)).has_value());
  ASSERT_EQ(w.state(), WriteTxn::State::Failed);
  std::vector<KvPair> none;
  EXPECT_EQ(w.table_put_batch("t", none).value(), 0u);
}

}  // namespace
}  // namespace dz::txn::test
