// Snapshot scans that miss the buffer pool read their next pages ahead on
// the thread pool. Whatever the walk (the full scan's stack, a leaf cursor
// forward or backward, a range from the middle that stops early), a scan
// must see exactly what it sees page by page: the same entries, and the
// same error at the same page for a damaged leaf, while damage beyond where
// the scan stops fails nothing. Commits during a long scan leave the
// snapshot's rows as they were; a write transaction's scan sees its own
// pages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "damage.hpp"
#include "fixture.hpp"
#include "read_ahead_table.hpp"
#include "base/thread_pool.hpp"
#include "storage/btree/cursor.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/page_reader.hpp"
#include "txn/scan_read_ahead.hpp"
#include "txn/tree_meta.hpp"

namespace dz::txn::test {
namespace {

namespace page = storage::page;
using storage::PageRef;

constexpr size_t kCache = 16;  // far below the table: nearly every leaf misses

using Entries = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;

Entries rows_of(const Rows& rows) { return Entries(rows.begin(), rows.end()); }

std::pair<std::vector<uint8_t>, Rows> source_image() { return read_ahead_table_image(kCache); }

using Source = std::function<Result<PageRef, StorageError>(PageId, std::span<const PageId>)>;

// Skipping: a cursor sought onward to ascending keys, now within its leaf,
// now a leaf or two further on, as probes of sorted keys walk an index.
enum class Walk { Stack, Forward, Backward, RangeForward, Skipping };
constexpr Walk kWalks[] = {Walk::Stack, Walk::Forward, Walk::Backward, Walk::RangeForward, Walk::Skipping};
const char* name_of(Walk w) {
  switch (w) {
    case Walk::Stack: return "stack";
    case Walk::Forward: return "forward";
    case Walk::Backward: return "backward";
    case Walk::RangeForward: return "range";
    case Walk::Skipping: return "skipping";
  }
  return "";
}

// The rows the skipping walk seeks, ascending; steps of up to two leaves.
std::vector<uint64_t> sought_rows() {
  std::mt19937 rng(95);
  std::vector<uint64_t> out;
  for (uint64_t k = 0; k < 5000; k += 1 + rng() % 70) out.push_back(k);
  return out;
}

struct Walked {
  Entries entries;
  std::vector<PageId> leaves;  // in walk order
  std::string error;
};

// Walks tree `root` as the SQL scans do: the full scan's stack (each page
// asked for with the stack still to visit), or a leaf cursor that asks for
// each leaf again to read its cells. Stops after `max_leaves` leaves.
// `between(leaves)` runs after each leaf.
Walked walk(const Source& source, PageId root, Walk how, size_t max_leaves = SIZE_MAX,
            const std::function<void(size_t)>& between = {}) {
  Walked out;
  auto take_leaf = [&](storage::BodyView b, bool backward, size_t from) {
    const size_t n = page::cell_count(b);
    for (size_t k = 0; k < n; ++k) {
      const size_t i = backward ? from - k : from + k;
      if (backward ? k > from : i >= n) break;
      const storage::LeafCell c = storage::leaf_node::read_cell(b, i);
      if (c.kind == storage::ValueKind::Tombstone) continue;
      out.entries.emplace_back(std::vector<uint8_t>(c.key.begin(), c.key.end()),
                               std::vector<uint8_t>(c.value.begin(), c.value.end()));
    }
    if (between) between(out.leaves.size());
  };
  if (how == Walk::Stack) {
    std::vector<PageId> stack{root};
    while (!stack.empty() && out.leaves.size() < max_leaves) {
      const PageId id = stack.back();
      stack.pop_back();
      auto pg = source(id, stack);
      if (!pg) {
        out.error = pg.error().display();
        return out;
      }
      storage::BodyView b = (*pg)->bytes();
      if (page::page_type(b) == static_cast<uint16_t>(storage::PageType::Branch)) {
        stack.push_back(page::link(b));
        for (size_t i = page::cell_count(b); i-- > 0;) stack.push_back(storage::branch_node::read_cell(b, i).child);
        continue;
      }
      out.leaves.push_back(id);
      take_leaf(b, false, 0);
    }
    return out;
  }
  PageRef current;
  const storage::CursorPageSource pages = [&](PageId id) -> Result<const Page*, StorageError> {
    current = DZ_TRY(source(id, {}));
    return current.get();
  };
  const bool backward = how == Walk::Backward;
  auto run = [&]() -> Result<void, StorageError> {
    storage::Cursor c;
    if (how == Walk::Skipping) {
      // One entry per sought key: the first at or above it.
      c = DZ_TRY(storage::Cursor::seek(pages, root, key_of_row(0)));
      size_t leaves_seen = 0;
      for (uint64_t k : sought_rows()) {
        if (out.leaves.size() >= max_leaves) break;
        DZ_TRY(c.seek_onward(pages, root, key_of_row(k)));
        while (!c.valid && !c.path.empty()) DZ_TRY(c.next_leaf(pages));
        if (!c.valid) break;
        if (out.leaves.empty() || out.leaves.back() != c.leaf) out.leaves.push_back(c.leaf);
        const Page* leaf = DZ_TRY(pages(c.leaf));
        const storage::LeafCell cell = storage::leaf_node::read_cell(leaf->bytes(), c.index);
        out.entries.emplace_back(std::vector<uint8_t>(cell.key.begin(), cell.key.end()),
                                 std::vector<uint8_t>(cell.value.begin(), cell.value.end()));
        if (between && leaves_seen != out.leaves.size()) {
          leaves_seen = out.leaves.size();
          between(leaves_seen);
        }
      }
      return {};
    }
    if (how == Walk::RangeForward) {
      c = DZ_TRY(storage::Cursor::seek(pages, root, key_of_row(1234)));
    } else {
      c = DZ_TRY(backward ? storage::Cursor::seek_last(pages, root) : storage::Cursor::seek_first(pages, root));
    }
    while (out.leaves.size() < max_leaves) {
      while (!c.valid && !c.path.empty()) DZ_TRY(backward ? c.prev_leaf(pages) : c.next_leaf(pages));
      if (!c.valid) break;
      const Page* leaf = DZ_TRY(pages(c.leaf));
      out.leaves.push_back(c.leaf);
      take_leaf(leaf->bytes(), backward, c.index);
      if (out.leaves.size() >= max_leaves) break;  // a LIMIT met inside the leaf
      DZ_TRY(backward ? c.prev_leaf(pages) : c.next_leaf(pages));
    }
    return {};
  };
  if (auto r = run(); !r) out.error = r.error().display();
  return out;
}

// A snapshot's walk through a fresh `PageCursorPath`, read-ahead on or off.
struct SnapshotWalk {
  Walked walked;
  size_t taken = 0;  // pages handed over by the read-ahead
};

SnapshotWalk walk_snapshot(TxnManager& m, ReadTxn& snap, Walk how, bool read_ahead, size_t max_leaves = SIZE_MAX,
                           const std::function<void(size_t)>& between = {}) {
  ScanReadAhead::set_enabled(read_ahead);
  PageCursorPath path(m, snap.page_cache(), ReaderBounds{snap.txn_id(), snap.record().high_water_mark});
  const PageId root = snap.resolve_table("t")->root_page;
  SnapshotWalk out;
  out.walked = walk([&](PageId id, std::span<const PageId> pending) { return path.fetch_page(id, pending); }, root,
                    how, max_leaves, between);
  out.taken = path.read_ahead().taken();
  ScanReadAhead::set_enabled(true);
  return out;
}

Entries reversed(Entries e) {
  std::reverse(e.begin(), e.end());
  return e;
}

Entries expected_for(const Rows& rows, Walk how) {
  if (how == Walk::Backward) return reversed(rows_of(rows));
  if (how == Walk::RangeForward) return Entries(rows.lower_bound(key_of_row(1234)), rows.end());
  if (how == Walk::Skipping) {
    Entries out;
    for (uint64_t k : sought_rows()) {
      if (auto it = rows.lower_bound(key_of_row(k)); it != rows.end()) out.push_back(*it);
    }
    return out;
  }
  return rows_of(rows);
}

TEST(ScanReadAhead, WalksSeeWhatTheySeePageByPage) {
  const auto [image, rows] = source_image();
  for (Walk how : kWalks) {
    SCOPED_TRACE(name_of(how));
    SnapshotWalk ahead, direct;
    for (bool on : {true, false}) {
      auto db = Db::open(image, SyncMode::Off, kCache);
      ASSERT_TRUE(db.has_value());
      ReadTxn snap = db->mgr->begin_read();
      (on ? ahead : direct) = walk_snapshot(*db->mgr, snap, how, on);
    }
    EXPECT_EQ(ahead.walked.error, "");
    EXPECT_EQ(direct.walked.error, "");
    EXPECT_GT(ahead.walked.leaves.size(), 80u);
    EXPECT_EQ(ahead.walked.leaves, direct.walked.leaves);
    EXPECT_TRUE(ahead.walked.entries == expected_for(rows, how));
    EXPECT_TRUE(direct.walked.entries == expected_for(rows, how));
    // Nearly every leaf came from the read-ahead: the cursor walks start it
    // at their second leaf and again below each new parent; the skipping
    // walk keeps it across the leaves it steps over (half of its leaves
    // came from it while a skip started it over).
    const size_t tenths = how == Walk::Skipping ? 7 : 8;
    EXPECT_GT(ahead.taken * 10, ahead.walked.leaves.size() * tenths) << ahead.taken;
    EXPECT_EQ(direct.taken, 0u);
  }
}

TEST(ScanReadAhead, DamagedLeafFailsWhereTheDirectReadFails) {
  const auto [image, rows] = source_image();
  std::mt19937_64 rng(0x5CA9);
  for (Walk how : kWalks) {
    SCOPED_TRACE(name_of(how));
    // The leaves in this walk's order, from an undamaged run.
    std::vector<PageId> order;
    {
      auto db = Db::open(image, SyncMode::Off, kCache);
      ASSERT_TRUE(db.has_value());
      ReadTxn snap = db->mgr->begin_read();
      order = walk_snapshot(*db->mgr, snap, how, false).walked.leaves;
    }
    ASSERT_GT(order.size(), 100u);
    for (int round = 0; round < 3; ++round) {
      const size_t at = order.size() / 2 + rng() % (order.size() / 2 - 1);
      const PageId bad = order[at];
      SCOPED_TRACE("damaged leaf " + std::to_string(bad) + " at " + std::to_string(at));
      const std::vector<uint8_t> bad_image = image_with_damaged_frame(image, bad, kCache, rng);
      for (size_t stop : {SIZE_MAX, at}) {
        SnapshotWalk ahead, direct;
        for (bool on : {true, false}) {
          auto db = Db::open(bad_image, SyncMode::Off, kCache);
          ASSERT_TRUE(db.has_value());
          ReadTxn snap = db->mgr->begin_read();
          SnapshotWalk w = walk_snapshot(*db->mgr, snap, how, on, stop);
          if (on && stop == at) {
            // The damaged leaf was among those read ahead when the walk stopped.
            EXPECT_GT(w.taken, at / 2);
          }
          (on ? ahead : direct) = std::move(w);
        }
        if (stop == SIZE_MAX) {
          EXPECT_EQ(direct.walked.error, StorageError::page_tampered(bad).display());
        } else {
          EXPECT_EQ(direct.walked.error, "");
          EXPECT_EQ(direct.walked.leaves.size(), at);
        }
        EXPECT_EQ(ahead.walked.error, direct.walked.error);
        EXPECT_EQ(ahead.walked.leaves, direct.walked.leaves);
        EXPECT_TRUE(ahead.walked.entries == direct.walked.entries);
      }
    }
  }
}

// Past its first leaves a long scan reads whole batches of up to a full
// window ahead. Stopped a few leaves short of a damaged leaf that such a
// batch holds (a LIMIT met), it fails nothing and reads a bounded number of
// frames beyond its stop; walked on, it fails with the direct read's error
// at that leaf. The same while another caller's job holds the pool, so that
// the batches are read by the scan's thread alone.
TEST(ScanReadAhead, BatchesPastAStopFailNothingAndStayBounded) {
  const auto [image, rows] = source_image();
  std::mt19937_64 rng(0xA51C);
  std::vector<PageId> order;
  {
    auto db = Db::open(image, SyncMode::Off, kCache);
    ASSERT_TRUE(db.has_value());
    ReadTxn snap = db->mgr->begin_read();
    order = walk_snapshot(*db->mgr, snap, Walk::Forward, false).walked.leaves;
  }
  ASSERT_GT(order.size(), 120u);
  for (bool pool_taken : {false, true}) {
    SCOPED_TRACE(pool_taken ? "pool taken" : "pool free");
    // Both outlive the holder's job: each of its parts sets `holding`,
    // the last perhaps long after the first was seen.
    std::atomic<bool> release{false};
    std::atomic<bool> holding{false};
    std::thread holder;
    if (pool_taken) {
      holder = std::thread([&] {
        ThreadPool::global().run(
            2,
            [&](size_t) {
              holding.store(true);
              while (!release.load()) std::this_thread::yield();
            },
            [](size_t) { return false; });
      });
      while (!holding.load()) std::this_thread::yield();
    }
    for (Walk how : kWalks) {
      SCOPED_TRACE(name_of(how));
      std::vector<PageId> walk_order;
      {
        auto db = Db::open(image, SyncMode::Off, kCache);
        ASSERT_TRUE(db.has_value());
        ReadTxn snap = db->mgr->begin_read();
        walk_order = walk_snapshot(*db->mgr, snap, how, false).walked.leaves;
      }
      // Well past the leaves the window needs to grow to its full size.
      const size_t at = walk_order.size() - 40 + rng() % 30;
      const PageId bad = walk_order[at];
      SCOPED_TRACE("damaged leaf " + std::to_string(bad) + " at " + std::to_string(at));
      const std::vector<uint8_t> bad_image = image_with_damaged_frame(image, bad, kCache, rng);
      for (size_t short_by : {size_t{1}, size_t{3}, size_t{9}, size_t{0}}) {
        const size_t stop = short_by == 0 ? SIZE_MAX : at - short_by;
        SCOPED_TRACE("stop " + std::to_string(stop));
        auto db = Db::open(bad_image, SyncMode::Off, kCache);
        ASSERT_TRUE(db.has_value());
        ReadTxn snap = db->mgr->begin_read();
        const uint64_t frames_before = storage::BufferPool::frames_read();
        const SnapshotWalk w = walk_snapshot(*db->mgr, snap, how, true, stop);
        const uint64_t frames = storage::BufferPool::frames_read() - frames_before;
        const size_t walked = std::min(stop, at);
        EXPECT_EQ(w.walked.leaves, std::vector<PageId>(walk_order.begin(), walk_order.begin() + walked));
        const Entries all = expected_for(rows, how);
        ASSERT_LE(w.walked.entries.size(), all.size());
        EXPECT_TRUE(w.walked.entries == Entries(all.begin(), all.begin() + w.walked.entries.size()));
        EXPECT_GT(w.taken, walked / 2);
        if (stop == SIZE_MAX) {
          EXPECT_EQ(w.walked.error, StorageError::page_tampered(bad).display());
        } else {
          EXPECT_EQ(w.walked.error, "");
          // The leaves walked, the branches above them (a few dozen at most)
          // and a bounded read-ahead past the stop.
          EXPECT_LE(frames, walked + 40 + 2 * ScanReadAhead::kMaxWindow) << frames;
        }
      }
    }
    release.store(true);
    if (holder.joinable()) holder.join();
  }
}

// One walk `how` of a snapshot of a fresh open of `image` (rows `start`)
// while commits go on.
void commits_during_a_scan(const std::vector<uint8_t>& image, const Rows& start, Walk how) {
  Rows current = start;
  auto db = Db::open(image, SyncMode::Off, kCache);
  ASSERT_TRUE(db.has_value());
  TxnManager& m = *db->mgr;
  uint64_t next = 0;
  // Rewrites, deletes and inserts spread over the table: their commits free
  // the snapshot's pages and allocate new ones.
  auto commit_some = [&]() {
    WriteTxn w = db->write();
    for (int k = 0; k < 60; ++k, ++next) {
      const uint64_t i = (next * 7919) % 6000;
      if (i % 5 == 0) {
        ASSERT_TRUE(w.table_delete("t", key_of_row(i)).has_value());
        current.erase(key_of_row(i));
      } else {
        current[key_of_row(i)] = pattern(60 + i % 40, i + next);
        ASSERT_TRUE(w.table_insert("t", key_of_row(i), current[key_of_row(i)]).has_value());
      }
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
  };
  {
    ReadTxn snap = m.begin_read();
    const Rows seen = current;
    // A commit after every fifth leaf, on this thread, and a writer thread
    // committing now and then (a bounded number, so the file stays small).
    std::atomic<bool> done{false};
    std::mutex writer;
    std::thread other([&] {
      for (int k = 0; k < 20 && !done.load(); ++k) {
        {
          std::lock_guard lock(writer);
          commit_some();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    SnapshotWalk w = walk_snapshot(m, snap, how, true, SIZE_MAX, [&](size_t leaves) {
      if (leaves % 5 == 0) {
        std::lock_guard lock(writer);
        commit_some();
      }
    });
    done.store(true);
    other.join();
    EXPECT_EQ(w.walked.error, "");
    EXPECT_TRUE(w.walked.entries == expected_for(seen, how));
    EXPECT_GT(w.taken, 0u);
    EXPECT_FALSE(seen == current);
  }
  // The next snapshot sees every commit.
  ReadTxn later = m.begin_read();
  EXPECT_TRUE(walk_snapshot(m, later, Walk::Forward, true).walked.entries == rows_of(current));
}

TEST(ScanReadAhead, CommitsDuringALongScanLeaveTheSnapshotsRows) {
  const auto [image, start] = source_image();
  for (Walk how : kWalks) {
    SCOPED_TRACE(name_of(how));
    // Opened afresh for each walk: frames the open database has
    // authenticated are read by the scan itself, not ahead, and this walk
    // must read ahead while the commits go on.
    commits_during_a_scan(image, start, how);
  }
}

TEST(ScanReadAhead, WriteTransactionScanSeesItsOwnPages) {
  const auto [image, start] = source_image();
  Rows rows = start;
  auto db = Db::open(image, SyncMode::Off, kCache);
  ASSERT_TRUE(db.has_value());
  WriteTxn w = db->write();
  for (uint64_t i = 0; i < 6000; i += 17) {
    rows[key_of_row(i)] = pattern(50, i * 3);
    ASSERT_TRUE(w.table_insert("t", key_of_row(i), rows[key_of_row(i)]).has_value());
  }
  const DirtyPageMap& dirty = w.dirty_pages();
  const SnapshotPageCache none;
  PageCursorPath path(*db->mgr, none, ReaderBounds{w.base().txn_id, w.base().high_water_mark},
                      &dirty);
  for (Walk how : kWalks) {
    SCOPED_TRACE(name_of(how));
    Walked got = walk(
        [&](PageId id, std::span<const PageId> pending) -> Result<PageRef, StorageError> {
          if (auto it = dirty.find(id); it != dirty.end()) return PageRef(it->second);
          return path.fetch_page(id, pending);
        },
        w.table_meta("t")->root, how);
    EXPECT_EQ(got.error, "");
    EXPECT_TRUE(got.entries == expected_for(rows, how));
  }
}

}  // namespace
}  // namespace dz::txn::test
