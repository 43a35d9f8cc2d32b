// The graph walk's beam and wait list against plain oracles on seeded random
// operation sequences full of equal keys: the beam's storage order equals
// that of a vector under the standard heap algorithms (it decides ties
// downstream), and the wait list hands out entries in (key, id) order,
// dropping only entries above the given key.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "vector/orvex/walk_lists.hpp"

namespace dz::orvex {
namespace {

// The bounded pair heap as the search side states it, on a std::vector.
struct ReferenceBeam {
  size_t cap;
  std::vector<Packed> v;
  void offer(Packed e) {
    if (cap == 0) return;
    if (v.size() < cap) {
      v.push_back(e);
      std::push_heap(v.begin(), v.end());
    } else if (key_of(e) < key_of(v.front())) {
      std::pop_heap(v.begin(), v.end());
      v.back() = e;
      std::push_heap(v.begin(), v.end());
    }
  }
};

TEST(WalkLists, BeamStorageOrderMatchesTheStandardHeap) {
  const uint64_t seed = 20261215;
  std::mt19937_64 rng(seed);
  PackedBeam beam;
  for (int round = 0; round < 400; ++round) {
    const size_t cap = round % 40;  // 0 .. 39, small and odd/even sizes alike
    const uint32_t key_range = 1 + static_cast<uint32_t>(rng() % 12);  // few keys: many ties
    ReferenceBeam ref{cap, {}};
    beam.reset(cap);
    const size_t offers = rng() % 200;
    for (size_t i = 0; i < offers; ++i) {
      const Packed e = packed(static_cast<uint32_t>(rng() % key_range), static_cast<uint32_t>(rng() % 64));
      ref.offer(e);
      beam.offer(e);
      auto got = beam.storage();
      ASSERT_EQ(std::vector<Packed>(got.begin(), got.end()), ref.v)
          << "seed " << seed << " round " << round << " offer " << i;
      if (cap != 0) {
        ASSERT_EQ(beam.full(), ref.v.size() >= cap);
      }
    }
  }
}

// The kept set picked without the heap is the heap's set whenever no entries
// tie at the cut, and the pick declines exactly when they do.
TEST(WalkLists, KeptSetWithoutTiesMatchesTheHeap) {
  const uint64_t seed = 20261217;
  std::mt19937_64 rng(seed);
  std::vector<Packed> got;
  size_t picked = 0, declined = 0;
  for (int round = 0; round < 600; ++round) {
    const size_t cap = round % 50;
    // Few keys give ties at the cut; many keys mostly none.
    const uint32_t key_range = round % 3 == 0 ? 1 + static_cast<uint32_t>(rng() % 8) : 1u << 20;
    const size_t count = rng() % 300;
    std::vector<Packed> entries;
    for (uint32_t id = 0; id < count; ++id) entries.push_back(packed(static_cast<uint32_t>(rng() % key_range), id));
    std::shuffle(entries.begin(), entries.end(), rng);
    ReferenceBeam ref{cap, {}};
    for (Packed e : entries) ref.offer(e);
    std::vector<Packed> want = ref.v;
    std::sort(want.begin(), want.end());
    std::vector<Packed> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    const bool tie_at_cut = cap > 0 && cap < sorted.size() && key_of(sorted[cap - 1]) == key_of(sorted[cap]);
    const bool ok = select_kept_without_ties(entries, cap, got);
    ASSERT_EQ(ok, !tie_at_cut) << "seed " << seed << " round " << round;
    if (!ok) {
      ++declined;
      continue;
    }
    ++picked;
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << "seed " << seed << " round " << round;
  }
  EXPECT_GT(picked, 100u);
  EXPECT_GT(declined, 20u);
}

TEST(WalkLists, WaitListPopsInOrder) {
  const uint64_t seed = 7;
  std::mt19937_64 rng(seed);
  WaitList list;
  for (int round = 0; round < 200; ++round) {
    list.clear();
    std::set<Packed> oracle;
    uint32_t next_id = 0;
    for (int step = 0; step < 300; ++step) {
      const unsigned op = rng() % 7;
      if (op < 5) {
        const Packed e = packed(static_cast<uint32_t>(rng() % 50), next_id++);
        list.insert(e);
        oracle.insert(e);
      } else {
        ASSERT_EQ(list.empty(), oracle.empty());
        if (oracle.empty()) continue;
        ASSERT_EQ(list.front(), *oracle.begin()) << "seed " << seed << " round " << round << " step " << step;
        ASSERT_EQ(list.pop(), *oracle.begin());
        oracle.erase(oracle.begin());
      }
    }
    std::vector<Packed> rest;
    while (!list.empty()) rest.push_back(list.pop());
    ASSERT_EQ(rest, std::vector<Packed>(oracle.begin(), oracle.end())) << "seed " << seed << " round " << round;
  }
}

}  // namespace
}  // namespace dz::orvex
