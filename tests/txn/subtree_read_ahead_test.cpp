// A write transaction's walk over every entry of a table loads the whole
// tree; the pages it lacks are read ahead on the thread pool, a level at a
// time, before the depth-first load takes them. Whatever the damage and
// whatever the transaction wrote before, the walk must give what it gives
// page by page: the same entries, the same error naming the same page (the
// first one the depth-first load meets), the same frames read.
#include <gtest/gtest.h>

#include <random>

#include "damage.hpp"
#include "fixture.hpp"
#include "read_ahead_table.hpp"
#include "storage/buffer/pool.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/subtree_read_ahead.hpp"

namespace dz::txn::test {
namespace {

constexpr size_t kCache = 16;  // far below the table: nearly every page misses

using Entries = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;

struct Walked {
  Entries entries;
  std::string error;
  uint64_t frames = 0;     // read from the file
  uint64_t read_ahead = 0; // pages the load took from its read-ahead
};

// Opens `image`, lets `write_first` change the table, then walks every
// entry of "t" in that transaction, read-ahead on or off.
Walked walk_in_write(const std::vector<uint8_t>& image, bool read_ahead,
                     const std::function<void(WriteTxn&)>& write_first = {}) {
  auto db = Db::open(image, SyncMode::Off, kCache);
  EXPECT_TRUE(db.has_value());
  WriteTxn w = db->write();
  if (write_first) write_first(w);
  FrameReadAhead::set_enabled(read_ahead);
  Walked out;
  const uint64_t frames = storage::BufferPool::frames_read();
  const uint64_t ahead = subtree_pages_read_ahead();
  auto r = w.table_for_each<StorageError>("t", [&](ByteView k, ByteView v) -> Result<void, StorageError> {
    out.entries.emplace_back(std::vector<uint8_t>(k.begin(), k.end()), std::vector<uint8_t>(v.begin(), v.end()));
    return {};
  });
  FrameReadAhead::set_enabled(true);
  if (!r) out.error = r.error().display();
  out.frames = storage::BufferPool::frames_read() - frames;
  out.read_ahead = subtree_pages_read_ahead() - ahead;
  return out;
}

TEST(SubtreeReadAhead, WalkSeesWhatItSeesPageByPage) {
  const auto [image, start] = read_ahead_table_image(kCache);
  // Changes spread over the table first: some leaves and branches are then
  // the transaction's own (copied or new), the rest committed ones.
  Rows rows = start;
  auto change = [&rows](WriteTxn& w) {
    for (uint64_t i = 0; i < 6000; i += 97) {
      if (i % 2 == 0) {
        ASSERT_TRUE(w.table_delete("t", key_of_row(i)).has_value());
        rows.erase(key_of_row(i));
      } else {
        rows[key_of_row(i)] = pattern(90, i);
        ASSERT_TRUE(w.table_insert("t", key_of_row(i), rows[key_of_row(i)]).has_value());
      }
    }
  };
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "after changes" : "untouched");
    const Rows& expected = changed ? rows : start;
    const Walked ahead = walk_in_write(image, true, changed ? change : std::function<void(WriteTxn&)>());
    rows = start;
    const Walked direct = walk_in_write(image, false, changed ? change : std::function<void(WriteTxn&)>());
    EXPECT_EQ(ahead.error, "");
    EXPECT_EQ(direct.error, "");
    EXPECT_TRUE(ahead.entries == Entries(expected.begin(), expected.end()));
    EXPECT_TRUE(direct.entries == ahead.entries);
    // Page by page every page missed is read once; read ahead, the same
    // frames, nearly all of them on the pool.
    EXPECT_GT(direct.frames, 100u);
    EXPECT_EQ(direct.read_ahead, 0u);
    EXPECT_LE(ahead.frames, direct.frames + kCache);
    EXPECT_GE(ahead.read_ahead + kCache, direct.frames) << ahead.read_ahead << " of " << direct.frames;
  }
}

// One or two damaged pages, leaves or branches: the walk fails naming the
// page the depth-first load meets first, as page by page, and damage to a
// page the table does not hold fails nothing.
TEST(SubtreeReadAhead, DamageFailsAsPageByPage) {
  const auto [image, rows] = read_ahead_table_image(kCache);
  const uint32_t pages = static_cast<uint32_t>(image.size() / storage::kFrameSize);
  std::mt19937_64 rng(0x5B7EE);
  size_t failed = 0;
  for (int round = 0; round < 24; ++round) {
    std::vector<uint8_t> bad = image;
    std::string damaged;
    for (int k = 0; k <= round % 2; ++k) {
      const PageId id = 2 + static_cast<PageId>(rng() % (pages - 2));
      bad = image_with_damaged_frame(bad, id, kCache, rng);
      damaged += " " + std::to_string(id);
    }
    SCOPED_TRACE("damaged" + damaged);
    const Walked ahead = walk_in_write(bad, true);
    const Walked direct = walk_in_write(bad, false);
    EXPECT_EQ(ahead.error, direct.error);
    EXPECT_TRUE(ahead.entries == direct.entries);
    if (!direct.error.empty()) ++failed;
  }
  EXPECT_GT(failed, 8u);
}

}  // namespace
}  // namespace dz::txn::test
