// The table both read-ahead tests read: "t" of 5000 rows under long keys,
// then a commit that rewrites and deletes some, in a file far larger than
// the tests' page cache.
#pragma once

#include <random>
#include <utility>
#include <vector>

#include "damage.hpp"
#include "fixture.hpp"

namespace dz::txn::test {

inline std::vector<uint8_t> key_of_row(uint64_t i) {
  // Long keys keep branches narrow: the tree has three levels.
  std::vector<uint8_t> k = be64(i);
  k.resize(200, static_cast<uint8_t>(i));
  return k;
}

// The file image and the rows it holds, written with a cache of `cache` pages.
inline std::pair<std::vector<uint8_t>, Rows> read_ahead_table_image(size_t cache) {
  Db db = Db::create(SyncMode::Off, cache);
  Rows rows;
  for (int round = 0; round < 2; ++round) {
    WriteTxn w = db.write();
    if (round == 0) EXPECT_TRUE(w.create_table("t").has_value());
    for (uint64_t i = 0; i < 5000; ++i) {
      if (round == 1 && i % 9 == 4) {
        EXPECT_TRUE(w.table_delete("t", key_of_row(i)).has_value());
        rows.erase(key_of_row(i));
      } else if (round == 0 || i % 13 == 0) {
        rows[key_of_row(i)] = pattern(60, i + 31 * round);
        EXPECT_TRUE(w.table_insert("t", key_of_row(i), rows[key_of_row(i)]).has_value());
      }
    }
    EXPECT_TRUE(std::move(w).commit().has_value());
  }
  return {db.io->image(), rows};
}

// `image` with one byte of page `bad`'s frame flipped past its header, so
// that reading the page fails its check.
inline std::vector<uint8_t> image_with_damaged_frame(const std::vector<uint8_t>& image, PageId bad, size_t cache,
                                                     std::mt19937_64& rng) {
  auto damaged = Db::open(image, SyncMode::Off, cache);
  EXPECT_TRUE(damaged.has_value());
  auto frame = read_raw(*damaged, bad);
  frame[100 + rng() % 4000] ^= 0x10;
  EXPECT_TRUE(damaged->io->write_at(storage::frame_offset(bad), frame).has_value());
  return damaged->io->image();
}

}  // namespace dz::txn::test
