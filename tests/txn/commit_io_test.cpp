#include <gtest/gtest.h>

#include "fixture.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/page/overflow.hpp"
#include "txn/cow_counts.hpp"
#include "txn/merkle.hpp"

namespace dz::txn::test {
namespace {

using Op = ImageIo::Op;

// The frame-writing calls of a commit: (op, frames).
std::vector<std::pair<Op, size_t>> frame_calls(const std::vector<ImageIo::Call>& calls) {
  std::vector<std::pair<Op, size_t>> out;
  for (const auto& c : calls) {
    if (c.op == Op::WritePageRefs) out.emplace_back(c.op, c.count);
    if (c.op == Op::WriteAt && c.count == storage::kFrameSize) out.emplace_back(c.op, 1);
  }
  return out;
}

// The header calls of a commit, in order: slot and byte writes and syncs.
std::vector<std::string> header_calls(const std::vector<ImageIo::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.op == Op::Sync) out.push_back("sync");
    if (c.op == Op::WriteAt && c.offset < 512) {
      out.push_back(c.count == 1 ? "byte" : "slot@" + std::to_string(c.offset));
    }
    if (c.op == Op::WriteAtAndSetByte) out.push_back("slot+byte@" + std::to_string(c.offset));
  }
  return out;
}

// `hinted`: the batches whose write-back starts ahead of the commit's sync,
// only those with frames still to be sealed behind them; the last batch
// goes out with the sync.
TEST(CommitIo, FrameBatches) {
  struct Case {
    size_t pages;
    std::vector<std::pair<Op, size_t>> want;
    size_t hinted;
  };
  const Case cases[] = {
      {1, {{Op::WriteAt, 1}}, 0},
      {64, {{Op::WritePageRefs, 64}}, 0},
      {65, {{Op::WritePageRefs, 64}, {Op::WriteAt, 1}}, 0},
      {129, {{Op::WritePageRefs, 64}, {Op::WritePageRefs, 64}, {Op::WriteAt, 1}}, 1},
      // Only a lone last page takes the single-frame call.
      {130, {{Op::WritePageRefs, 64}, {Op::WritePageRefs, 64}, {Op::WritePageRefs, 2}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pages);
    Db db = Db::create();
    db.io->clear_calls();
    WriteTxn w = db.write();
    // A chain of exactly that many pages is the whole write list.
    size_t length = c.pages == 1 ? 1921 : storage::overflow::kPayloadCapacity * c.pages;
    ASSERT_TRUE(w.write_overflow_chain(pattern(length, 1)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
    EXPECT_EQ(frame_calls(db.io->calls()), c.want);
    EXPECT_EQ(db.io->write_back_hints().size(), c.hinted);
  }
}

void one_row_commit(Db& db, uint64_t key) {
  WriteTxn w = db.write();
  ASSERT_TRUE(w.table_insert("t", be64(key), bytes_of("value")).has_value());
  ASSERT_TRUE(std::move(w).commit().has_value());
}

TEST(CommitIo, SyncModes) {
  struct Case {
    SyncMode mode;
    std::vector<std::string> first, second;
  };
  const Case cases[] = {
      {SyncMode::Full, {"byte", "slot@272", "sync", "byte", "sync"}, {"byte", "slot@32", "sync", "byte", "sync"}},
      {SyncMode::Normal, {"byte", "slot@272", "sync", "byte"}, {"byte", "slot@32", "sync", "byte"}},
      {SyncMode::Off, {"slot+byte@272"}, {"slot+byte@32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Db db = Db::create(c.mode);
    {
      WriteTxn w = db.write();
      ASSERT_TRUE(w.create_table("t").has_value());
      ASSERT_TRUE(std::move(w).commit().has_value());
    }
    db.io->clear_calls();
    one_row_commit(db, 1);
    EXPECT_EQ(header_calls(db.io->calls()), c.second);
    db.io->clear_calls();
    one_row_commit(db, 2);
    EXPECT_EQ(header_calls(db.io->calls()), c.first);
    if (c.mode == SyncMode::Off) {
      // No digests without syncs: the written leaf carries zeros.
      ReadTxn snap = db.mgr->begin_read();
      auto root = snap.open_table_root("t");
      ASSERT_TRUE(root.has_value() && root->has_value());
      auto pg = db.mgr->fetch_page((*root)->first);
      EXPECT_TRUE(digest_is_zero(stored_digest_of((*pg)->bytes())));
      EXPECT_EQ(db.io->image()[20], 1);
    } else {
      EXPECT_NE(db.mgr->commit_record().merkle_root, storage::MerkleDigest{});
    }
  }
}

// A one-row write into two trees of depth two: each page the commit seals
// is copied at most once on its way (leaves and roots by copy-on-write, the
// new pending-free page built in place).
TEST(CommitIo, OneRowCommitCopiesEachWrittenPageOnce) {
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    for (const char* name : {"t", "u"}) {
      ASSERT_TRUE(w.create_table(name).has_value());
      for (uint64_t k = 0; k < 400; ++k) ASSERT_TRUE(w.table_insert(name, be64(2 * k), pattern(100, k)).has_value());
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  for (uint64_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    db.io->clear_calls();
    const uint64_t before = cow_page_copies();
    WriteTxn w = db.write();
    for (const char* name : {"t", "u"}) {
      ASSERT_TRUE(w.table_insert(name, be64(2 * round + 1), pattern(100, round)).has_value());
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
    const uint64_t copies = cow_page_copies() - before;
    size_t frames = 0;
    for (const auto& [op, count] : frame_calls(db.io->calls())) frames += count;
    // Two leaves and two roots at least, all of them sealed.
    EXPECT_GE(copies, 4u);
    EXPECT_LE(copies, frames);
  }
  EXPECT_TRUE(check_file(*db.mgr).problems.empty());
}

// A mode outside the enumeration must not pass for a commit that wrote no
// slot: the commit fails before the file changes, and the data stays.
TEST(CommitIo, UnknownSyncModeFailsTheCommit) {
  Db db = Db::create(SyncMode::Full);
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  db.reopen(static_cast<SyncMode>(3));
  const auto before = db.io->image();
  const uint64_t txn_before = db.mgr->commit_record().txn_id;
  WriteTxn w = db.write();
  ASSERT_TRUE(w.table_insert("t", be64(1), bytes_of("x")).has_value());
  auto r = std::move(w).commit();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "I/O error: internal error: unknown sync mode 3");
  EXPECT_EQ(db.io->image(), before);
  EXPECT_EQ(db.mgr->commit_record().txn_id, txn_before);
  // The writer is free again.
  WriteTxn again = db.write();
  EXPECT_TRUE(again.table_insert("t", be64(2), bytes_of("y")).has_value());
}

TEST(CommitIo, FailedFinalSyncPoisonsTheManager) {
  Db db = Db::create(SyncMode::Full);
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  const uint64_t before = db.mgr->commit_record().txn_id;
  const uint8_t old_byte = db.io->image()[20];
  db.io->fail_sync_after(1);
  WriteTxn w = db.write();
  ASSERT_TRUE(w.table_insert("t", be64(1), bytes_of("x")).has_value());
  auto r = std::move(w).commit();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "I/O error: sync failed");
  EXPECT_EQ(db.io->image()[20], old_byte | 2);
  auto next = db.mgr->begin_write();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().display(),
            "an earlier commit's durability is unknown; reopen the database before writing");
  db.reopen();
  EXPECT_EQ(db.mgr->commit_record().txn_id, before);
  EXPECT_EQ(db.io->image()[20], old_byte);
  ReadTxn snap = db.mgr->begin_read();
  EXPECT_FALSE(snap.table_get("t", be64(1))->has_value());
}

}  // namespace
}  // namespace dz::txn::test
