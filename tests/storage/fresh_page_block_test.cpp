// A fresh page of a write transaction lives in a block of the page pool,
// the block of a page just dropped taken again first: the new page must not
// show a byte of the page that had the block before, whatever it held, nor
// share a block with a page still alive.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

#include "storage/page/unsummed_page.hpp"

namespace dz::storage {
namespace {

TEST(FreshPageBlock, PageMadeInABlockGivenBackHoldsNothingOfItsLastPage) {
  std::mt19937_64 rng(0xb10c);
  SCOPED_TRACE("seed 0xb10c");
  std::vector<std::shared_ptr<Page>> alive;
  std::set<const Page*> places;
  for (int round = 0; round < 2000; ++round) {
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
    // Drops some pages at random, so later ones take their blocks.
    while (!alive.empty() && rng() % 3 == 0) {
      const size_t at = rng() % alive.size();
      places.erase(alive[at].get());
      alive[at] = std::move(alive.back());
      alive.pop_back();
    }
  }
}

}  // namespace
}  // namespace dz::storage
