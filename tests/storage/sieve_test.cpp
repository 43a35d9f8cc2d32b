#include "storage/buffer/sieve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>

namespace dz::storage {
namespace {

PageRef page_with(PageId id, uint64_t stamp) { return Page::make_shared(id, PageType::Leaf, stamp); }

TEST(SieveCacheTest, CapacityOneEvictsOnTheSecondPass) {
  SieveCache cache = SieveCache::with_capacity(1);
  cache.insert(1, page_with(1, 0));
  cache.insert(2, page_with(2, 0));
  EXPECT_EQ(cache.get(1), nullptr);
  ASSERT_NE(cache.get(2), nullptr);
  EXPECT_EQ(cache.len(), 1u);
}

TEST(SieveCacheTest, InsertKeepsTheCachedCopyAndRemoveForgets) {
  SieveCache cache = SieveCache::with_capacity(4);
  cache.insert(3, page_with(3, 111));
  cache.insert(3, page_with(3, 222));
  EXPECT_EQ(page::owner_stamp(cache.get(3)->bytes()), 111u);
  cache.remove(9);  // not cached: nothing happens
  EXPECT_EQ(cache.len(), 1u);
  cache.remove(3);
  EXPECT_EQ(cache.get(3), nullptr);
  cache.insert(3, page_with(3, 333));
  EXPECT_EQ(page::owner_stamp(cache.get(3)->bytes()), 333u);

  SieveCache none = SieveCache::with_capacity(0);
  none.insert(1, page_with(1, 0));
  EXPECT_EQ(none.get(1), nullptr);
  EXPECT_EQ(none.len(), 0u);
}

TEST(SieveCacheTest, AHitBetweenSweepsBuysAnotherSweep) {
  SieveCache cache = SieveCache::with_capacity(3);
  for (PageId id : {1, 2, 3}) cache.insert(id, page_with(id, 0));
  cache.insert(4, page_with(4, 0));  // the sweep clears 1, 2, 3 and evicts 1
  EXPECT_FALSE(cache.contains(1));
  ASSERT_NE(cache.get(2), nullptr);  // 2 is visited again, 3 is not
  cache.insert(5, page_with(5, 0));  // the hand passes 2 (clearing it) and evicts 3
  EXPECT_TRUE(cache.contains(2));
  EXPECT_FALSE(cache.contains(3));
  EXPECT_TRUE(cache.contains(4));
  EXPECT_TRUE(cache.contains(5));
}

// Pages read often keep their slots through a run of pages read once (a
// scan, or random reads over more leaves than fit), only the last page
// turned away held beside them; a page gets in once it has been asked for
// as often as the victim the hand picks.
TEST(SieveCacheTest, PagesReadOftenOutlastPagesReadOnce) {
  SieveCache cache = SieveCache::with_capacity(8);
  for (PageId id = 0; id < 8; ++id) {
    cache.insert(id, page_with(id, 0));
    for (int hit = 0; hit < 3; ++hit) ASSERT_NE(cache.get(id), nullptr);  // counted 4 times each
  }
  for (PageId id = 8; id < 108; ++id) cache.insert(id, page_with(id, 0));
  auto hot_left = [&] {
    size_t n = 0;
    for (PageId id = 0; id < 8; ++id) n += cache.contains(id) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(hot_left(), 8u);
  for (PageId id = 8; id < 107; ++id) EXPECT_FALSE(cache.contains(id)) << id;
  EXPECT_NE(cache.get(107), nullptr);  // turned away last: held until the next one
  EXPECT_EQ(cache.len(), 9u);

  int tries = 0;
  while (hot_left() == 8 && tries < 10) {
    ++tries;
    cache.insert(500, page_with(500, 0));
    cache.insert(1000 + tries, page_with(1000 + tries, 0));  // pushes 500 out of the held slot
  }
  // The hot pages counted 4, halved to 2 once the cold pages counted made
  // the map too full; counted as often as the victim, a tie lets it in.
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(hot_left(), 7u);
  EXPECT_TRUE(cache.contains(500));
  EXPECT_EQ(cache.len(), 9u);
}

// A deliberately plain SIEVE over slots: linear searches, no hash map; the
// admission counts kept in an ordered map, halved on the same schedule, and
// the page last turned away held apart.
class ReferenceSieve {
 public:
  explicit ReferenceSieve(size_t capacity)
      : slots_(capacity), halve_every_(32 * std::max<size_t>(capacity, 1)),
        most_counted_(8 * std::max<size_t>(capacity, 1)) {
    for (size_t i = capacity; i-- > 0;) free_.push_back(i);
  }
  bool get(PageId id) {
    if (held_ == id) {
      count(id);
      return true;
    }
    for (Slot& s : slots_) {
      if (s.key == id) {
        s.visited = true;
        count(id);
        return true;
      }
    }
    return false;
  }
  bool contains(PageId id) const {
    if (held_ == id) return true;
    for (const Slot& s : slots_) {
      if (s.key == id) return true;
    }
    return false;
  }
  void insert(PageId id) {
    if (contains(id)) return;
    const unsigned mine = count(id);
    size_t at;
    if (!free_.empty()) {
      at = free_.back();
      free_.pop_back();
    } else {
      if (slots_.empty()) return;
      for (;;) {
        Slot& s = slots_[hand_];
        size_t here = hand_;
        hand_ = (hand_ + 1) % slots_.size();
        if (s.visited) {
          s.visited = false;
          continue;
        }
        if (auto v = counts_.find(*s.key); v != counts_.end() && mine < v->second) {
          held_ = id;  // the victim stays
          return;
        }
        at = here;
        break;
      }
    }
    slots_[at] = Slot{id, true};
  }
  void remove(PageId id) {
    if (held_ == id) held_.reset();
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].key == id) {
        slots_[i] = Slot{};
        free_.push_back(i);
      }
    }
  }

 private:
  struct Slot {
    std::optional<PageId> key;
    bool visited = false;
  };
  void halve() {
    for (auto it = counts_.begin(); it != counts_.end();) {
      it->second /= 2;
      it = it->second == 0 ? counts_.erase(it) : std::next(it);
    }
  }
  unsigned count(PageId id) {
    if (++accesses_ == halve_every_) {
      accesses_ = 0;
      halve();
    }
    if (!counts_.contains(id) && counts_.size() >= most_counted_) halve();
    unsigned& c = counts_[id];
    c = std::min(c + 1, 255u);
    return c;
  }
  std::vector<Slot> slots_;
  std::vector<size_t> free_;
  std::optional<PageId> held_;
  std::map<PageId, unsigned> counts_;
  size_t halve_every_;
  size_t most_counted_;
  size_t accesses_ = 0;
  size_t hand_ = 0;
};

TEST(SieveCacheTest, MatchesAReferenceSieveOnRandomTraffic) {
  std::mt19937_64 rng(42);
  // Ids over twice the capacity, and over more pages than the counts may
  // cover (so that halving on a full count table is taken too).
  for (size_t spread : {2, 12}) {
    for (size_t capacity : {0, 1, 2, 7, 64}) {
      SCOPED_TRACE(testing::Message() << "capacity " << capacity << ", spread " << spread);
      SieveCache cache = SieveCache::with_capacity(capacity);
      ReferenceSieve ref(capacity);
      PageId universe = static_cast<PageId>(spread * capacity + 3);
      for (int step = 0; step < 20000; ++step) {
        PageId id = static_cast<PageId>(rng() % universe);
        switch (rng() % 4) {
          case 0:
          case 1:
            ASSERT_EQ(cache.get(id) != nullptr, ref.get(id)) << step;
            break;
          case 2:
            cache.insert(id, page_with(id, 0));
            ref.insert(id);
            break;
          default:
            cache.remove(id);
            ref.remove(id);
        }
        if (step % 16 == 0) {
          for (PageId k = 0; k < universe; ++k) ASSERT_EQ(cache.contains(k), ref.contains(k)) << step;
        }
      }
    }
  }
}

// Hits counted at once for a page its reader holds (`count_hits`) keep and
// turn away pages exactly as that many `get`s would.
TEST(SieveCacheTest, CountedHitsMatchThatManyGets) {
  std::mt19937_64 rng(0xC0);
  for (size_t capacity : {1, 7, 64}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    SieveCache cache = SieveCache::with_capacity(capacity);
    ReferenceSieve ref(capacity);
    const PageId universe = static_cast<PageId>(3 * capacity + 3);
    for (int step = 0; step < 20000; ++step) {
      const PageId id = static_cast<PageId>(rng() % universe);
      if (rng() % 2 == 0) {
        cache.insert(id, page_with(id, 0));
        ref.insert(id);
        continue;
      }
      const uint32_t hits = static_cast<uint32_t>(rng() % 5);
      cache.count_hits(id, hits);
      if (ref.contains(id)) {
        for (uint32_t i = 0; i < hits; ++i) ref.get(id);
      }
      if (step % 16 == 0) {
        for (PageId k = 0; k < universe; ++k) ASSERT_EQ(cache.contains(k), ref.contains(k)) << step;
      }
    }
  }
}

// The page map at the default pool size, under ids spread over the whole
// id space (the lowest and highest included), where every eviction hands
// its map entry to the page coming in: every cached id gives back the very
// page inserted for it, and the cache holds what the reference holds.
TEST(SieveCacheTest, GivesBackThePageInsertedForSparseIds) {
  std::mt19937_64 rng(7);
  constexpr size_t kCapacity = 256;
  std::set<PageId> distinct = {0, 1, 0xFFFFFFFFu, 0xFFFFFFFEu};
  while (distinct.size() < 3 * kCapacity) distinct.insert(static_cast<PageId>(rng()));
  const std::vector<PageId> universe(distinct.begin(), distinct.end());
  SieveCache cache = SieveCache::with_capacity(kCapacity);
  ReferenceSieve ref(kCapacity);
  std::unordered_map<PageId, PageRef> inserted;  // the page of each id the reference holds
  for (int step = 0; step < 60000; ++step) {
    const PageId id = universe[rng() % universe.size()];
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {
        PageRef got = cache.get(id);
        ASSERT_EQ(got != nullptr, ref.get(id)) << step;
        if (got) ASSERT_EQ(got, inserted.at(id)) << step;
        break;
      }
      case 4:
      case 5:
      case 6:
        if (!ref.contains(id)) {
          PageRef page = page_with(id, static_cast<uint64_t>(step));
          inserted[id] = page;
          cache.insert(id, page);
        } else {
          cache.insert(id, page_with(id, 0));  // the cached copy stays
        }
        ref.insert(id);
        break;
      default:
        cache.remove(id);
        ref.remove(id);
    }
    if (step % 64 == 0) {
      size_t held = 0;
      for (PageId k : universe) {
        ASSERT_EQ(cache.contains(k), ref.contains(k)) << step;
        held += ref.contains(k) ? 1 : 0;
      }
      ASSERT_EQ(cache.len(), held) << step;
    }
  }
}

}  // namespace
}  // namespace dz::storage
