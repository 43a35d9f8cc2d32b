// A batch delete dense enough to reach about every leaf loads the tree (or
// the parts of it the batch covers densely) first, the missing pages read on
// the thread pool. It must still end as
// deleting its keys one by one in key order ends: the same pages and bytes,
// the same error for a damaged page a key's descent reaches, and no error
// for a damaged page no key reaches. Each page it lacks is read once,
// nearly all of them on the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/hash.hpp"
#include "fixture.hpp"
#include "read_ahead_table.hpp"
#include "storage/buffer/pool.hpp"
#include "txn/batch_delete_probe.hpp"
#include "txn/subtree_read_ahead.hpp"

namespace dz::txn::test {
namespace {

constexpr size_t kCache = 16;  // far below the table: nearly every page misses

struct Deleted {
  std::string error;
  uint64_t removed = 0;
  Blake3Digest pages{};    // every committed page image after the commit
  uint64_t frames = 0;     // read from the file by the deletes
  uint64_t read_ahead = 0; // pages a whole-tree load took from its read-ahead
  uint64_t preloads = 0;
};

// Opens `image` and deletes `keys` from "t", as one batch or one by one in
// key order, then commits and digests every page of the file.
Deleted delete_keys(const std::vector<uint8_t>& image, std::vector<std::vector<uint8_t>> keys, bool batch) {
  auto db = Db::open(image, SyncMode::Off, kCache);
  EXPECT_TRUE(db.has_value());
  Deleted out;
  {
    WriteTxn w = db->write();
    const uint64_t frames = storage::BufferPool::frames_read();
    const uint64_t ahead = subtree_pages_read_ahead();
    const uint64_t preloads = batch_delete_preloads_for_testing();
    if (batch) {
      std::vector<ByteView> views(keys.begin(), keys.end());
      auto removed = w.table_delete_batch("t", views);
      if (removed) out.removed = *removed;
      if (!removed) out.error = removed.error().display();
    } else {
      std::sort(keys.begin(), keys.end());
      for (const auto& k : keys) {
        auto found = w.table_delete("t", k);
        if (!found) {
          out.error = found.error().display();
          break;
        }
        out.removed += *found ? 1 : 0;
      }
    }
    out.frames = storage::BufferPool::frames_read() - frames;
    out.read_ahead = subtree_pages_read_ahead() - ahead;
    out.preloads = batch_delete_preloads_for_testing() - preloads;
    if (out.error.empty()) {
      auto committed = std::move(w).commit();
      EXPECT_TRUE(committed.has_value()) << committed.error().display();
    }
  }
  if (out.error.empty()) {
    // Page images, not frames: a frame's cipher text differs per seal.
    const CommitRecord rec = db->mgr->commit_record();
    Blake3 pages;
    for (PageId id = 0; id < rec.high_water_mark; ++id) {
      auto frame = db->mgr->read_frame(id);
      if (frame) {
        pages.update((*frame)->bytes());
      } else {
        pages.update("unreadable");
      }
    }
    out.pages = pages.finalize();
  }
  return out;
}

// Seeded keys of the table: a scattered `share` of its rows, a whole run
// (which empties leaves) and a few absent keys.
std::vector<std::vector<uint8_t>> seeded_keys(const Rows& rows, uint32_t seed, uint32_t share) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> keys;
  for (const auto& [k, v] : rows) {
    if (rng() % share == 0) keys.push_back(k);
  }
  const uint64_t from = rng() % 4000;
  for (uint64_t i = from; i < from + 300; ++i) keys.push_back(key_of_row(i));
  for (int i = 0; i < 20; ++i) keys.push_back(key_of_row(6000 + rng() % 1000));
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

TEST(DeleteBatchPreload, DenseBatchLeavesThePagesOfOneByOneDeletes) {
  const auto [image, rows] = read_ahead_table_image(kCache);
  for (const uint32_t seed : {3u, 41u, 977u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto keys = seeded_keys(rows, seed, 10);
    const Deleted batched = delete_keys(image, keys, true);
    const Deleted single = delete_keys(image, keys, false);
    ASSERT_EQ(batched.error, "");
    ASSERT_EQ(single.error, "");
    EXPECT_GE(batched.preloads, 2u);
    EXPECT_EQ(batched.removed, single.removed);
    EXPECT_EQ(batched.pages, single.pages);
    // Each page the deletes lack is read once, nearly all of them on the pool.
    EXPECT_GT(single.frames, 100u);
    EXPECT_LE(batched.frames, single.frames + kCache);
    EXPECT_GE(batched.read_ahead + kCache, single.frames) << batched.read_ahead << " of " << single.frames;
  }
}

TEST(DeleteBatchPreload, SparseBatchLoadsOnlyWhatItsDescentsReach) {
  const auto [image, rows] = read_ahead_table_image(kCache);
  std::vector<std::vector<uint8_t>> keys;
  for (uint64_t i = 0; i < 5000; i += 500) keys.push_back(key_of_row(i));
  const Deleted batched = delete_keys(image, keys, true);
  const Deleted single = delete_keys(image, keys, false);
  EXPECT_EQ(batched.preloads, 0u);
  EXPECT_EQ(batched.read_ahead, 0u);
  EXPECT_EQ(batched.pages, single.pages);
  EXPECT_LE(batched.frames, single.frames);
}

// A dense batch bunched in one stretch of the keys loads only the root's
// children it covers densely, not the whole tree.
TEST(DeleteBatchPreload, BunchedBatchLoadsOnlyThePartsItCovers) {
  const auto [image, rows] = read_ahead_table_image(kCache);
  std::vector<std::vector<uint8_t>> keys;
  for (uint64_t i = 1000; i < 1700; ++i) keys.push_back(key_of_row(i));
  const Deleted batched = delete_keys(image, keys, true);
  const Deleted single = delete_keys(image, keys, false);
  ASSERT_EQ(batched.error, "");
  EXPECT_GE(batched.preloads, 1u);
  EXPECT_EQ(batched.pages, single.pages);
  // The whole tree is far more than the stretch's pages.
  const Deleted whole = delete_keys(image, seeded_keys(rows, 5, 10), false);
  EXPECT_GT(whole.frames, 3 * single.frames);
  EXPECT_LE(batched.frames, 2 * single.frames + kCache) << batched.frames << " against " << single.frames;
}

// Damaged pages, leaves or branches, on a key's path or not: the batch
// fails with the one-by-one road's error or succeeds with its pages.
TEST(DeleteBatchPreload, DamageFailsAsOneByOne) {
  const auto [image, rows] = read_ahead_table_image(kCache);
  const uint32_t pages = static_cast<uint32_t>(image.size() / storage::kFrameSize);
  std::mt19937_64 rng(0xDE1E7E);
  size_t failed = 0, passed = 0;
  for (int round = 0; round < 24; ++round) {
    std::vector<uint8_t> bad = image;
    std::string damaged;
    for (int k = 0; k <= round % 2; ++k) {
      const PageId id = 2 + static_cast<PageId>(rng() % (pages - 2));
      bad = image_with_damaged_frame(bad, id, kCache, rng);
      damaged += " " + std::to_string(id);
    }
    SCOPED_TRACE("damaged" + damaged);
    // Sparse enough that some leaves hold no key, dense enough to preload.
    const auto keys = seeded_keys(rows, static_cast<uint32_t>(round), 14);
    const Deleted batched = delete_keys(bad, keys, true);
    const Deleted single = delete_keys(bad, keys, false);
    EXPECT_GE(batched.preloads, 1u);
    EXPECT_EQ(batched.error, single.error);
    if (single.error.empty()) {
      EXPECT_EQ(batched.removed, single.removed);
      EXPECT_EQ(batched.pages, single.pages);
      ++passed;
    } else {
      ++failed;
    }
  }
  EXPECT_GT(failed, 4u);
  EXPECT_GT(passed, 2u);
}

}  // namespace
}  // namespace dz::txn::test
