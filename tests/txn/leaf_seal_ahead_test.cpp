// Leaves a fill in key order has passed are sealed while the transaction
// goes on, and those past the file's end written there at once; the commit
// takes their frames and does not write them again. The file must hold what
// a commit that sealed and wrote every page itself holds: compared page by
// page, and by its length, with the same writes made one pair at a time
// (which never seal ahead), also when passed leaves are written again, a
// savepoint is rolled back over them or several tables fill in one
// transaction. A transaction dropped after its sealer ran leaves the file's
// bytes as they were; a power loss at any point of a commit after frames
// were written ahead leaves the database before or after it; a failed flush
// of the frames written ahead fails the commit.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "fixture.hpp"
#include "page_images.hpp"
#include "storage/buffer/pool.hpp"
#include "txn/leaf_sealer.hpp"

namespace dz::txn::test {
namespace {

using Batch = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;

// Waits until the sealer has sealed `at_least` leaves: the commit drops the
// groups it has not begun, and these tests want frames taken from it.
void wait_for_sealer(const WriteTxn& w, size_t at_least) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (w.leaves_sealed_ahead() < at_least && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(w.leaves_sealed_ahead(), at_least) << "the sealer did not seal the passed leaves";
}

// Waits until the sealer has sealed, and written ahead, the groups it was
// handed: neither its count nor the file's calls move for 50 ms. A fault
// put on the file's next call then meets the commit's first, not a late
// write of the sealer.
void wait_until_sealer_idle(const WriteTxn& w, const ImageIo& io) {
  size_t calls = io.calls().size(), sealed = w.leaves_sealed_ahead();
  for (int still = 0; still < 50; ++still) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const size_t c = io.calls().size(), n = w.leaves_sealed_ahead();
    if (c != calls || n != sealed) still = 0;
    calls = c;
    sealed = n;
  }
}

// A database whose table "t" holds one committed row, keyed 0.
Db with_one_row() {
  Db db = Db::create(SyncMode::Full, 64);
  {
    WriteTxn w = db.write();
    EXPECT_TRUE(w.create_table("t").has_value());
    EXPECT_TRUE(w.table_insert("t", be64(0), pattern(8, 1)).has_value());
    EXPECT_TRUE(std::move(w).commit().has_value());
  }
  return db;
}

// After a failed or dropped fill: the reopened file checks clean and holds
// the one row before it, and the same fill then commits whole.
void expect_one_row_then_whole_fill(Db& db, const std::vector<KvView>& pairs) {
  db.reopen();
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.tables.at("t").size(), 1u);
  WriteTxn w = db.write();
  ASSERT_TRUE(w.table_insert_many("t", pairs).has_value());
  ASSERT_TRUE(std::move(w).commit().has_value());
  check = check_file(*db.mgr);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.tables.at("t").size(), pairs.size() + 1);
}

// 3,000 ascending rows of 16-byte entries fill about 13 leaves.
Batch ascending(uint64_t from, size_t n, uint64_t seed) {
  Batch b;
  for (size_t i = 0; i < n; ++i) b.emplace_back(be64(from + i), pattern(8, seed + i));
  return b;
}

TEST(LeafSealAhead, CommitWritesWhatItWouldSealItself) {
  enum class After { Nothing, RewritePassedLeaves, RollBackSavepoint, SecondTable };
  const struct {
    const char* name;
    After after;
  } cases[] = {{"fill only", After::Nothing},
               {"passed leaves written again", After::RewritePassedLeaves},
               {"savepoint rolled back over sealed leaves", After::RollBackSavepoint},
               {"two tables filled in turn", After::SecondTable}};
  std::mt19937_64 rng(0x5ea1);
  SCOPED_TRACE("seed 0x5ea1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db one = Db::create(SyncMode::Full, 64), many = Db::create(SyncMode::Full, 64);
    for (Db* db : {&one, &many}) {
      WriteTxn w = db->write();
      ASSERT_TRUE(w.create_table("t").has_value());
      ASSERT_TRUE(w.create_table("u").has_value());
      ASSERT_TRUE(std::move(w).commit().has_value());
    }
    // Pages within the file's first length are not written ahead.
    const uint64_t pages_within = many.io->image().size() / storage::kFrameSize + 1;
    WriteTxn a = one.write(), b = many.write();
    // Each step is made on both: pair by pair on `a`, in runs on `b`.
    auto fill = [&](const std::string& table, const Batch& rows) {
      for (const auto& [k, v] : rows) ASSERT_TRUE(a.table_insert(table, k, v).has_value());
      for (size_t at = 0; at < rows.size(); at += 1000) {
        const std::vector<KvView> run(rows.begin() + at, rows.begin() + std::min(rows.size(), at + 1000));
        ASSERT_TRUE(b.table_insert_many(table, run).has_value());
      }
    };
    fill("t", ascending(0, 60000, rng()));
    wait_for_sealer(b, 160);
    const uint64_t taken_before = commit_frames_sealed_ahead();
    const uint64_t written_before = commit_frames_written_ahead();
    const size_t sealed = b.leaves_sealed_ahead();
    bool all_current = true;
    switch (c.after) {
      case After::Nothing:
        break;
      case After::RewritePassedLeaves:
        // Overwrites, inserts between keys and deletes in leaves already
        // sealed: their frames are stale now.
        for (int i = 0; i < 200; ++i) {
          const uint64_t k = rng() % 50000;
          const int what = static_cast<int>(rng() % 3);
          for (WriteTxn* w : {&a, &b}) {
            const bool done = what == 0   ? w->table_insert("t", be64(k), pattern(8, k + 1)).has_value()
                              : what == 1 ? w->table_insert("t", be64(k * 4 + 100000000), pattern(30, k)).has_value()
                                          : w->table_delete("t", be64(k)).has_value();
            ASSERT_TRUE(done);
          }
        }
        all_current = false;
        break;
      case After::RollBackSavepoint: {
        auto sa = a.savepoint(), sb = b.savepoint();
        ASSERT_TRUE(sa.has_value() && sb.has_value());
        for (WriteTxn* w : {&a, &b})
          for (uint64_t k = 0; k < 40000; k += 97) ASSERT_TRUE(w->table_delete("t", be64(k)).has_value());
        ASSERT_TRUE(a.rollback_to_savepoint(*sa).has_value());
        ASSERT_TRUE(b.rollback_to_savepoint(*sb).has_value());
        fill("t", ascending(60000, 20000, rng()));
        break;
      }
      case After::SecondTable:
        fill("u", ascending(0, 30000, rng()));
        fill("t", ascending(60000, 30000, rng()));
        break;
    }
    const uint64_t sums_before = commit_checksums_computed();
    ASSERT_TRUE(std::move(a).commit().has_value());
    const uint64_t sums_one = commit_checksums_computed() - sums_before;
    ASSERT_TRUE(std::move(b).commit().has_value());
    const uint64_t sums_many = commit_checksums_computed() - sums_before - sums_one;
    const uint64_t taken = commit_frames_sealed_ahead() - taken_before;
    const uint64_t written = commit_frames_written_ahead() - written_before;
    EXPECT_GT(written, 0u) << "no frame was written ahead";
    EXPECT_LE(written, taken);
    if (all_current) {
      EXPECT_GE(taken, sealed) << "the commit sealed leaves its sealer had sealed";
      EXPECT_LE(taken - written, pages_within) << "leaves sealed ahead past the file's end were not written ahead";
    } else {
      EXPECT_GT(taken, 0u);
      EXPECT_LT(taken, sealed) << "frames of leaves written again were taken";
    }
    // Both commits write the same pages (compared below); a leaf sealed
    // ahead takes its sealer's checksum instead of computing it again.
    EXPECT_EQ(sums_many, sums_one - taken) << "checksums computed again for leaves sealed ahead";
    EXPECT_EQ(one.mgr->commit_record().merkle_root, many.mgr->commit_record().merkle_root);
    // Every frame a commit writes is noted as checked, so reading it back
    // computes no tag: as many tags for both files.
    const uint64_t tags_before = storage::BufferPool::read_tags_computed();
    const auto pages_one = page_images(one);
    const uint64_t tags_one = storage::BufferPool::read_tags_computed() - tags_before;
    const auto pages_many = page_images(many);
    EXPECT_EQ(storage::BufferPool::read_tags_computed() - tags_before - tags_one, tags_one)
        << "frames taken from the sealer were not noted as checked";
    ASSERT_EQ(pages_one.size(), pages_many.size());
    EXPECT_EQ(one.io->image().size(), many.io->image().size()) << "the file grew otherwise";
    for (size_t id = 0; id < pages_one.size(); ++id) ASSERT_EQ(pages_one[id], pages_many[id]) << "page " << id;
    many.reopen();
    FileCheck check = check_file(*many.mgr);
    EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  }
}

// A transaction dropped once its sealer has sealed leaves, or failing its
// commit's first write, leaves the file's bytes as they were: the frames
// written ahead go with the length they added, and the next fill commits
// whole.
TEST(LeafSealAhead, DroppedOrFailedTransactionLeavesTheFile) {
  const Batch rows = ascending(1, 60000, 7);
  const std::vector<KvView> pairs(rows.begin(), rows.end());
  Db db = with_one_row();
  const std::vector<uint8_t> committed = db.io->image();
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.table_insert_many("t", pairs).has_value());
    wait_for_sealer(w, 160);
  }
  EXPECT_EQ(db.io->image(), committed) << "a dropped transaction changed the file";
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.table_insert_many("t", pairs).has_value());
    wait_for_sealer(w, 160);
    wait_until_sealer_idle(w, *db.io);
    db.io->fail_once_after(0);
    ASSERT_FALSE(std::move(w).commit().has_value());
  }
  expect_one_row_then_whole_fill(db, pairs);
}

// One committed row in "t", then a fill whose leaves the sealer writes past
// the file's end before the commit.
struct WrittenAhead {
  Db db = with_one_row();
  Batch rows = ascending(1, 60000, 9);
  std::vector<KvView> pairs{rows.begin(), rows.end()};
  std::optional<WriteTxn> fill;

  WrittenAhead() {
    fill.emplace(db.write());
    EXPECT_TRUE(fill->table_insert_many("t", pairs).has_value());
    wait_for_sealer(*fill, 160);
  }
};

// A power loss at each call a commit makes after its sealer wrote frames
// ahead (and at each of the sealer's own late writes): what the last sync
// made durable opens to the one row before the commit or to every row
// after it, and checks clean.
TEST(LeafSealAhead, PowerLossAtEachCallOfACommitAfterFramesWrittenAhead) {
  size_t calls = 0;
  {
    WrittenAhead run;
    run.db.io->clear_calls();
    ASSERT_TRUE(std::move(*run.fill).commit().has_value());
    calls = run.db.io->calls().size();
  }
  ASSERT_GT(calls, 4u);
  for (size_t k = 0; k <= calls; ++k) {
    SCOPED_TRACE("power lost after call " + std::to_string(k) + " of " + std::to_string(calls));
    WrittenAhead run;
    run.db.io->crash_after(k);
    const bool committed = std::move(*run.fill).commit().has_value();
    auto after = Db::open(run.db.io->durable());
    ASSERT_TRUE(after.has_value()) << after.error().display();
    FileCheck check = check_file(*after->mgr);
    ASSERT_TRUE(check.problems.empty()) << check.problems.front();
    const size_t n = check.tables.at("t").size();
    EXPECT_TRUE(n == 1 || n == run.rows.size() + 1) << n << " rows: a partial commit is visible";
    if (committed) {
      EXPECT_EQ(n, run.rows.size() + 1) << "a commit that succeeded is not durable";
    }
  }
}

// Frames written ahead are flushed every few megabytes while the fill goes
// on. A failed flush may have lost them, and the system tells only once:
// the commit fails with it instead of vouching for them with its own
// syncs, and the database stays at the row before, the next fill
// committing whole.
TEST(LeafSealAhead, FailedFlushOfFramesWrittenAheadFailsTheCommit) {
  // About 1,000 leaves, most past the file's end: more than
  // LeafSealer::kSyncAheadBytes of frames.
  const Batch rows = ascending(1, 320000, 11);
  const std::vector<KvView> pairs(rows.begin(), rows.end());
  Db db = with_one_row();
  db.io->clear_calls();
  db.io->fail_sync_after(0);
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.table_insert_many("t", pairs).has_value());
    // The flush made ahead, the only sync before the commit, has failed.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto flushed = [&] {
      for (const ImageIo::Call& c : db.io->calls())
        if (c.op == ImageIo::Op::Sync) return true;
      return false;
    };
    while (!flushed() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(flushed()) << "nothing was flushed ahead";
    auto committed = std::move(w).commit();
    ASSERT_FALSE(committed.has_value()) << "the commit vouched for frames whose flush failed";
    EXPECT_NE(committed.error().display().find("sync failed"), std::string::npos) << committed.error().display();
  }
  expect_one_row_then_whole_fill(db, pairs);
}

// A fill whose leaves all lie past the file's end seals them into the room
// of the few groups in flight: each group written ahead gives its frames
// back, so a fill of some 1,300 leaves (about 80 groups, five chunks if
// each kept its own) takes one chunk, and its commit still takes, writes
// and notes as checked what it would have.
TEST(LeafSealAhead, FramesWrittenAheadLeaveTheirRoomToLaterGroups) {
  Db db = Db::create(SyncMode::Full, 64);
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  // Leaves within the file's length (128 pages here) are sealed but not
  // written ahead: their eight groups keep their frames, which with the
  // groups in flight still fit the first chunk's fifteen.
  const uint64_t pages_within = db.io->image().size() / storage::kFrameSize + 1;
  const Batch rows = ascending(0, 300000, 11);
  const uint64_t chunks_before = sealer_frame_chunks_taken();
  const uint64_t written_before = commit_frames_written_ahead();
  WriteTxn w = db.write();
  for (size_t at = 0; at < rows.size(); at += 1000) {
    const std::vector<KvView> run(rows.begin() + at, rows.begin() + std::min(rows.size(), at + 1000));
    ASSERT_TRUE(w.table_insert_many("t", run).has_value());
  }
  wait_for_sealer(w, 900);
  const size_t sealed = w.leaves_sealed_ahead();
  ASSERT_TRUE(std::move(w).commit().has_value());
  EXPECT_GE(commit_frames_written_ahead() - written_before + pages_within, sealed);
  EXPECT_EQ(sealer_frame_chunks_taken() - chunks_before, 1u) << "frames written ahead kept their room";
  // Read back, every frame taken from the sealer is known as checked.
  const uint64_t tags_before = storage::BufferPool::read_tags_computed();
  page_images(db);
  EXPECT_EQ(storage::BufferPool::read_tags_computed() - tags_before, 0u)
      << "frames taken from the sealer were not noted as checked";
  db.reopen();
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.tables.at("t").size(), rows.size());
}

}  // namespace
}  // namespace dz::txn::test
