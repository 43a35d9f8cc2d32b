#include <gtest/gtest.h>

#include <random>
#include <string>

#include "hex.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/leaf_run.hpp"

namespace dz::storage {
namespace {

using testing::as_bytes;

// live_run against the cells as read_cell reads them, on leaves of random
// keys whose kinds mix inline, overflow, tombstone and an unknown kind byte
// (read as inline), over random stretches of cells.
TEST(LeafRunTest, LiveCellsUpToTheFirstOverflowAsReadCellReadsThem) {
  std::mt19937 rng(20261226);
  const ValueKind kinds[] = {ValueKind::Inline, ValueKind::Overflow, ValueKind::Tombstone, static_cast<ValueKind>(7)};
  for (int round = 0; round < 200; ++round) {
    Page p = Page::create(5, PageType::Leaf, 1);
    // Rounds differ in how often each kind comes, from none to most cells.
    std::discrete_distribution<int> kind({60.0, double(round % 5), double(round % 7), double(round % 3)});
    const int cells = 1 + static_cast<int>(rng() % 150);
    for (int c = 0; c < cells; ++c) {
      const std::string key = "k" + std::to_string(rng() % 100000);
      const ValueKind k = kinds[kind(rng)];
      const std::string value = k == ValueKind::Tombstone ? "" : std::string(k == ValueKind::Overflow ? 8 : rng() % 20, 'v');
      if (!leaf_node::put(p.bytes(), as_bytes(key), k, as_bytes(value))) break;
    }
    const size_t n = page::cell_count(p.bytes());
    for (int probe = 0; probe < 20; ++probe) {
      const size_t from = rng() % (n + 1);
      const size_t to = from + rng() % (n - from + 1);
      size_t end = from;
      size_t live = 0;
      for (; end < to; ++end) {
        const ValueKind k = leaf_node::read_cell(p.bytes(), end).kind;
        if (k == ValueKind::Overflow) break;
        if (k != ValueKind::Tombstone) ++live;
      }
      const leaf_node::LiveRun run = leaf_node::live_run(p.bytes(), from, to);
      EXPECT_EQ(run.end, end) << "round " << round << " cells [" << from << ", " << to << ")";
      EXPECT_EQ(run.live, live) << "round " << round << " cells [" << from << ", " << to << ")";
    }
  }
}

}  // namespace
}  // namespace dz::storage
