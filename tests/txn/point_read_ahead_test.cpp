// Point reads whose keys are known up front read their pages ahead, all of
// a tree level together on the thread pool. The reads that follow must see
// exactly what they see page by page: the same values, the same frames
// read from the file (the read-ahead reads no page the reads would not),
// and the same error at the same key for a damaged leaf or branch, whether
// they come in key order (and go to the leaves the read-ahead found) or
// not. A cancelled snapshot reads nothing ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "damage.hpp"
#include "fixture.hpp"
#include "read_ahead_table.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/page/branch_node.hpp"
#include "txn/frame_read_ahead.hpp"

namespace dz::txn::test {
namespace {

namespace page = storage::page;

constexpr size_t kCache = 16;  // far below the table: nearly every page misses

std::pair<std::vector<uint8_t>, Rows> source_image() { return read_ahead_table_image(kCache); }

// Keys in read order: stored rows, deleted rows and rows past the table,
// with repeats.
std::vector<std::vector<uint8_t>> random_keys(std::mt19937_64& rng, size_t n) {
  std::vector<std::vector<uint8_t>> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back(key_of_row(rng() % 5200));
  return keys;
}

struct Reads {
  std::vector<std::optional<std::vector<uint8_t>>> values;
  std::string error;  // of the read that failed, the reads after it not made
  size_t failed_at = SIZE_MAX;
  uint64_t frames = 0;       // frames read by the read-ahead and the reads
  uint64_t frames_late = 0;  // of them by the reads
};

// Opens `image`, reads `keys` ahead (or not) and then one by one.
Reads read_keys(const std::vector<uint8_t>& image, const std::vector<std::vector<uint8_t>>& keys, bool ahead,
                const std::function<void(ReadTxn&)>& before = {}) {
  FrameReadAhead::set_enabled(ahead);
  Reads out;
  auto db = Db::open(image, SyncMode::Off, kCache);
  EXPECT_TRUE(db.has_value());
  ReadTxn snap = db->mgr->begin_read();
  const PageId root = snap.resolve_table("t")->root_page;
  if (before) before(snap);
  const uint64_t start = storage::BufferPool::frames_read();
  std::vector<ByteView> views(keys.begin(), keys.end());
  snap.read_ahead_points(root, views);
  const uint64_t after_ahead = storage::BufferPool::frames_read();
  for (size_t i = 0; i < keys.size(); ++i) {
    auto v = snap.tree_get(root, keys[i]);
    if (!v) {
      out.error = v.error().display();
      out.failed_at = i;
      break;
    }
    out.values.push_back(std::move(*v));
  }
  out.frames = storage::BufferPool::frames_read() - start;
  out.frames_late = storage::BufferPool::frames_read() - after_ahead;
  FrameReadAhead::set_enabled(true);
  return out;
}

// Keys drawn at random, or put in key order as the roads that read rows by
// key read them (each read then goes to the leaf the read-ahead found).
struct KeyDraw {
  size_t n;
  bool sorted;
};

TEST(PointReadAhead, ReadsSeeWhatTheySeePageByPage) {
  const auto [image, rows] = source_image();
  std::mt19937_64 rng(0x9017);
  for (const KeyDraw draw : {KeyDraw{2, false}, KeyDraw{40, false}, KeyDraw{700, false}, KeyDraw{3000, false},
                             KeyDraw{2, true}, KeyDraw{40, true}, KeyDraw{700, true}, KeyDraw{3000, true}}) {
    const size_t n = draw.n;
    SCOPED_TRACE(std::to_string(n) + (draw.sorted ? " in key order" : ""));
    auto keys = random_keys(rng, n);
    if (draw.sorted) std::sort(keys.begin(), keys.end());
    const Reads ahead = read_keys(image, keys, true);
    const Reads direct = read_keys(image, keys, false);
    ASSERT_EQ(ahead.error, "");
    ASSERT_EQ(direct.error, "");
    ASSERT_EQ(ahead.values.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = rows.find(keys[i]);
      const auto expected = it == rows.end() ? std::nullopt : std::optional<std::vector<uint8_t>>(it->second);
      ASSERT_EQ(ahead.values[i], expected) << i;
      ASSERT_EQ(direct.values[i], expected) << i;
    }
    // The same frames, and all of them read ahead.
    EXPECT_EQ(ahead.frames, direct.frames);
    EXPECT_EQ(ahead.frames_late, 0u);
    EXPECT_GT(direct.frames_late, std::min<size_t>(n / 4, 150));
  }
}

// The page path of `key` from the root: branches, then the leaf.
std::vector<PageId> path_of(const std::vector<uint8_t>& image, const std::vector<uint8_t>& key) {
  auto db = Db::open(image, SyncMode::Off, kCache);
  EXPECT_TRUE(db.has_value());
  ReadTxn snap = db->mgr->begin_read();
  std::vector<PageId> path{snap.resolve_table("t")->root_page};
  for (;;) {
    auto pg = snap.load_page(path.back());
    EXPECT_TRUE(pg.has_value());
    const storage::BodyView b = (*pg)->bytes();
    if (page::page_type(b) != static_cast<uint16_t>(storage::PageType::Branch)) return path;
    path.push_back(storage::branch_node::child_at(b, storage::branch_node::search(b, key)));
  }
}

TEST(PointReadAhead, DamagedPageFailsWhereTheDirectReadFails) {
  const auto [image, rows] = source_image();
  std::mt19937_64 rng(0xBAD5);
  for (int round = 0; round < 12; ++round) {
    auto keys = random_keys(rng, 600);
    if (round >= 6) std::sort(keys.begin(), keys.end());
    // A leaf, or a branch below the root, on the path of a key read late.
    const size_t victim = keys.size() / 2 + rng() % (keys.size() / 2);
    const std::vector<PageId> path = path_of(image, keys[victim]);
    ASSERT_EQ(path.size(), 3u);
    const PageId bad = round % 2 == 0 ? path.back() : path[1];
    SCOPED_TRACE("damaged page " + std::to_string(bad));
    const std::vector<uint8_t> bad_image = image_with_damaged_frame(image, bad, kCache, rng);
    const Reads ahead = read_keys(bad_image, keys, true);
    const Reads direct = read_keys(bad_image, keys, false);
    EXPECT_EQ(direct.error, StorageError::page_tampered(bad).display());
    EXPECT_LE(direct.failed_at, victim);
    EXPECT_EQ(ahead.error, direct.error);
    EXPECT_EQ(ahead.failed_at, direct.failed_at);
    EXPECT_EQ(ahead.values, direct.values);
  }
}

TEST(PointReadAhead, CancelledSnapshotReadsNothingAhead) {
  const auto [image, rows] = source_image();
  std::mt19937_64 rng(0xCA9C);
  const auto keys = random_keys(rng, 500);
  const Reads cancelled = read_keys(image, keys, true, [](ReadTxn& snap) {
    CancelFlag flag = CancelFlag::make();
    flag.cancel();
    snap.set_cancel_token(flag);
  });
  // tree_get does not look at the flag: every page came from the reads.
  EXPECT_EQ(cancelled.error, "");
  EXPECT_EQ(cancelled.frames, cancelled.frames_late);
  EXPECT_GT(cancelled.frames, 100u);
}

}  // namespace
}  // namespace dz::txn::test
