// A fresh page of a write transaction lives in a block of the page pool,
// the block of a page just dropped taken again first: the new page must not
// show a byte of the page that had the block before, whatever it held, nor
// share a block with a page still alive; once every page is dropped the
// pool keeps no more than one chunk it did not hold before.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "base/large_pages.hpp"
#include "storage/page/page_blocks.hpp"
#include "storage/page/unsummed_page.hpp"

namespace dz::storage {
namespace {

TEST(FreshPageBlock, PageMadeInABlockGivenBackHoldsNothingOfItsLastPage) {
  std::mt19937_64 rng(0xb10c);
  SCOPED_TRACE("seed 0xb10c");
  const size_t chunks_before = page_block_chunks_held();
  std::vector<std::shared_ptr<Page>> alive;
  std::set<const Page*> places;
  size_t most_alive = 0;
  // Pages kept alive beyond a chunk's 256 blocks, then dropped in turns.
  for (int round = 0; round < 3000; ++round) {
    const auto id = static_cast<PageId>(rng() % 100000);
    const auto type = rng() % 2 == 0 ? PageType::Leaf : PageType::Branch;
    const uint64_t stamp = rng();
    auto p = make_unsummed_page(id, type, stamp);
    const Page expected = create_unsummed_page(id, type, stamp);
    ASSERT_EQ(p->body, expected.body) << "round " << round;
    ASSERT_TRUE(places.insert(p.get()).second) << "a block handed out twice, round " << round;
    // Scribbled over, as a fill writes cells, before it may be dropped.
    for (uint8_t& byte : p->body) byte = static_cast<uint8_t>(rng());
    alive.push_back(std::move(p));
    most_alive = std::max(most_alive, alive.size());
    // Drops some pages at random, so later ones take their blocks.
    while (!alive.empty() && rng() % (round < 1500 ? 3 : 1) == 0) {
      const size_t at = rng() % alive.size();
      places.erase(alive[at].get());
      alive[at] = std::move(alive.back());
      alive.pop_back();
      if (round >= 1500 && rng() % 2 == 0) break;
    }
  }
  EXPECT_GT(most_alive, 2 * kLargePage / kPageBlockSize) << "the pages never outgrew two chunks";
  alive.clear();
  EXPECT_LE(page_block_chunks_held(), chunks_before + 1) << "chunks none of whose blocks is taken were kept";
}

}  // namespace
}  // namespace dz::storage
