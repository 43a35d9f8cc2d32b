#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "sql/sort/sort_core.hpp"

namespace dz::sql {
namespace {

struct Item {
  int key = 0;
  int id = 0;
};

std::vector<Item> random_items(std::mt19937_64& rng, size_t n, int key_range) {
  std::vector<Item> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = {static_cast<int>(rng() % key_range), static_cast<int>(i)};
  return v;
}

std::vector<int> reference_ids(std::vector<Item> v) {
  std::stable_sort(v.begin(), v.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  std::vector<int> ids;
  for (auto& x : v) ids.push_back(x.id);
  return ids;
}

std::vector<int> ids_of(const std::vector<Item>& v) {
  std::vector<int> ids;
  for (auto& x : v) ids.push_back(x.id);
  return ids;
}

Ordering by_key(const Item& a, const Item& b) { return compare_scalar(a.key, b.key); }

TEST(SortByKeyThenPermute, MatchesStableSortWithAndWithoutFlag) {
  std::mt19937_64 rng(42);
  std::vector<size_t> sizes = {0, 1, 2, 19, 20, 21, 1023, 1024, 1025, 2047, 2048, 2049, 3000, 5000};
  for (int i = 0; i < 20; ++i) sizes.push_back(rng() % 5001);
  CancelFlag flag = CancelFlag::make();
  for (size_t n : sizes) {
    for (int key_range : {1, 3, 1000000}) {
      auto items = random_items(rng, n, key_range);
      auto want = reference_ids(items);
      auto plain = sort_by_key_then_permute(items, by_key, nullptr);
      ASSERT_TRUE(plain);
      ASSERT_EQ(ids_of(*plain), want) << n;
      auto flagged = sort_by_key_then_permute(items, by_key, &flag);
      ASSERT_TRUE(flagged);
      ASSERT_EQ(ids_of(*flagged), want) << n;
    }
  }
}

struct MoveCounted {
  static inline int moves = 0;
  static inline int copies = 0;
  int key;
  explicit MoveCounted(int k) : key(k) {}
  MoveCounted(MoveCounted&& o) noexcept : key(o.key) { ++moves; }
  MoveCounted& operator=(MoveCounted&& o) noexcept {
    key = o.key;
    ++moves;
    return *this;
  }
  MoveCounted(const MoveCounted& o) : key(o.key) { ++copies; }
  MoveCounted& operator=(const MoveCounted&) = delete;
};

TEST(SortByKeyThenPermute, MovesEachItemOnceAndNeverCopies) {
  for (bool with_flag : {false, true}) {
    std::vector<MoveCounted> items;
    items.reserve(3000);
    for (int i = 0; i < 3000; ++i) items.emplace_back((i * 7919) % 1000);
    CancelFlag flag = CancelFlag::make();
    MoveCounted::moves = MoveCounted::copies = 0;
    auto r = sort_by_key_then_permute(
        std::move(items), [](const MoveCounted& a, const MoveCounted& b) { return compare_scalar(a.key, b.key); },
        with_flag ? &flag : nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(MoveCounted::moves, 3000);
    EXPECT_EQ(MoveCounted::copies, 0);
    EXPECT_TRUE(std::is_sorted(r->begin(), r->end(), [](auto& a, auto& b) { return a.key < b.key; }));
  }
}

TEST(SortByKeyThenPermute, KeysListAndFlagOnEntry) {
  std::vector<char> items = {'p', 'q', 'r', 's'};
  const int keys[] = {2, 1, 2, 0};
  auto r = sort_by_keys_then_permute(items, std::span<const int>(keys), nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<char>{'s', 'q', 'p', 'r'}));

  int calls = 0;
  auto one = sort_by_key_then_permute(std::vector<Item>{{3, 0}}, [&](auto& a, auto& b) { ++calls; return by_key(a, b); },
                                      nullptr);
  ASSERT_TRUE(one);
  EXPECT_EQ(calls, 0);

  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  for (size_t n : {0, 1, 5}) {
    auto e = sort_by_key_then_permute(std::vector<Item>(n), by_key, &flag);
    ASSERT_FALSE(e) << n;
    EXPECT_TRUE(e.error().is_interrupted());
    EXPECT_EQ(e.error().display(), "storage error: the operation was cancelled");
  }
  std::vector<uint64_t> pos = {2, 1, 0};
  EXPECT_FALSE(sort_indices_cancellable(pos, &flag, [](uint64_t a, uint64_t b) { return compare_scalar(a, b); }));
  EXPECT_EQ(pos, (std::vector<uint64_t>{2, 1, 0}));  // untouched
}

// A flag tripped by the comparator at its k-th merge comparison is seen at
// the next step whose running count is a multiple of 256.
TEST(SortByKeyThenPermute, MergePollsEvery256Steps) {
  std::mt19937_64 rng(7);
  auto items = random_items(rng, 4096, 1 << 30);
  // Comparisons of the chunk phase alone: sort each chunk on its own.
  uint64_t chunk_calls = 0;
  for (size_t b = 0; b < items.size(); b += kSortChunkLength) {
    std::vector<Item> chunk(items.begin() + b, items.begin() + b + kSortChunkLength);
    auto r = sort_by_key_then_permute(
        std::move(chunk), [&](const Item& x, const Item& y) { ++chunk_calls; return by_key(x, y); }, nullptr);
    ASSERT_TRUE(r);
  }
  for (uint64_t k : {1, 256, 300, 700}) {
    CancelFlag flag = CancelFlag::make();
    uint64_t calls = 0;
    auto r = sort_by_key_then_permute(
        items,
        [&](const Item& x, const Item& y) {
          if (++calls == chunk_calls + k) flag.cancel();
          return by_key(x, y);
        },
        &flag);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is_interrupted());
    uint64_t surfaced_at = (k + kSortPollPeriod - 1) / kSortPollPeriod * kSortPollPeriod;
    EXPECT_EQ(calls - chunk_calls, surfaced_at) << k;
  }
}

TEST(SortByKeyThenPermute, ChunkBoundaryAndSinglePass) {
  // 1025 items: a chunk of 1024, a chunk of 1, one merge pass of at most 1024 steps.
  std::mt19937_64 rng(9);
  auto items = random_items(rng, 1025, 50);
  uint64_t alone = 0, together = 0;
  std::vector<Item> first(items.begin(), items.begin() + 1024);
  ASSERT_TRUE(sort_by_key_then_permute(first, [&](auto& a, auto& b) { ++alone; return by_key(a, b); }, nullptr));
  ASSERT_TRUE(sort_by_key_then_permute(items, [&](auto& a, auto& b) { ++together; return by_key(a, b); }, nullptr));
  EXPECT_GE(together - alone, 1u);
  EXPECT_LE(together - alone, 1024u);
  // Equal items across chunk boundaries keep their order.
  std::vector<Item> eq(3000, Item{5, 0});
  for (int i = 0; i < 3000; ++i) eq[i].id = i;
  eq[10].key = eq[2000].key = 1;
  auto r = sort_by_key_then_permute(eq, by_key, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].id, 10);
  EXPECT_EQ((*r)[1].id, 2000);
}

// Inconsistent comparisons: every routine still returns a permutation.
TEST(SortRobustness, RandomComparisonKeepsEveryPosition) {
  std::mt19937_64 rng(11);
  auto random_cmp = [&rng](uint64_t, uint64_t) { return static_cast<Ordering>(static_cast<int>(rng() % 3) - 1); };
  for (size_t n : {0, 1, 2, 50, 1024, 1500, 4100}) {
    std::vector<uint64_t> pos(n);
    std::iota(pos.begin(), pos.end(), 0);
    CancelFlag flag = CancelFlag::make();
    ASSERT_TRUE(sort_indices_cancellable(pos, &flag, random_cmp));
    std::vector<uint64_t> sorted = pos;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
    for (size_t k : {size_t{1}, n / 2 + 1, n}) {
      if (n == 0 || k > n) continue;
      std::iota(pos.begin(), pos.end(), 0);
      ASSERT_TRUE(sort_top_k_rows(pos, k, rng() & 1 ? &flag : nullptr, random_cmp));
      sorted = pos;
      std::sort(sorted.begin(), sorted.end());
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
    }
    std::vector<int> items(n);
    std::iota(items.begin(), items.end(), 0);
    auto r = sort_by_key_then_permute(items, [&](int, int) { return random_cmp(0, 0); }, &flag);
    ASSERT_TRUE(r);
    std::sort(r->begin(), r->end());
    EXPECT_EQ(*r, items);
  }
}

TEST(TopK, WorkedPartitionAndTies) {
  const int values[] = {3, 1, 2, 3, 1};
  auto cmp = [&](uint64_t a, uint64_t b) { return compare_scalar(values[a], values[b]); };
  CancelFlag flag = CancelFlag::make();
  std::vector<uint64_t> pos = {0, 1, 2, 3, 4};
  ASSERT_TRUE(sort_top_k_rows(pos, 2, &flag, cmp));
  // The first partition (pivot: position 2) leaves 4, 1, 2, 3, 0; the second
  // finds positions 4 and 1 equal and moves nothing.
  EXPECT_EQ(pos, (std::vector<uint64_t>{4, 1, 2, 3, 0}));

  // All rows equal: one partition moves nothing; the first k in input order.
  std::vector<uint64_t> eq(100);
  std::iota(eq.begin(), eq.end(), 0);
  ASSERT_TRUE(sort_top_k_rows(eq, 7, &flag, [](uint64_t, uint64_t) { return Ordering::Equal; }));
  for (uint64_t i = 0; i < 7; ++i) EXPECT_EQ(eq[i], i);

  EXPECT_EQ(quickselect_budget(1000), 20);
  EXPECT_EQ(quickselect_budget(1024), 22);

  flag.cancel();
  std::vector<uint64_t> untouched = {0, 1, 2, 3, 4};
  auto r = sort_top_k_rows(untouched, 2, &flag, cmp);
  ASSERT_FALSE(r);
  EXPECT_EQ(untouched, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

// The first k values equal those of a full stable sort, both roads.
TEST(TopK, RandomAgainstFullSort) {
  std::mt19937_64 rng(13);
  CancelFlag flag = CancelFlag::make();
  for (int iter = 0; iter < 300; ++iter) {
    size_t n = 1 + rng() % 3000;
    size_t k = 1 + rng() % n;
    std::vector<int> values(n);
    int range = iter % 3 == 0 ? 3 : 100000;
    for (auto& v : values) v = static_cast<int>(rng() % range);
    std::vector<int> want = values;
    std::sort(want.begin(), want.end());
    auto cmp = [&](uint64_t a, uint64_t b) { return compare_scalar(values[a], values[b]); };
    for (bool with_flag : {false, true}) {
      std::vector<uint64_t> pos(n);
      std::iota(pos.begin(), pos.end(), 0);
      ASSERT_TRUE(sort_top_k_rows(pos, k, with_flag ? &flag : nullptr, cmp));
      for (size_t i = 0; i < k; ++i) ASSERT_EQ(values[pos[i]], want[i]) << n << " " << k << " " << i;
    }
  }
}

TEST(MergePass, RunsTiesAndLoneRun) {
  // Runs of width 2: [1,3] [2,3] [0] -> lone last run copied unchanged.
  const int values[] = {1, 3, 2, 3, 0};
  std::vector<uint64_t> src = {0, 1, 2, 3, 4}, dst(5, 99);
  uint64_t steps = 0;
  auto cmp = [&](uint64_t a, uint64_t b) { return compare_scalar(values[a], values[b]); };
  ASSERT_TRUE(merge_pass_cancellable(src.data(), dst.data(), 5, 2, nullptr, steps, cmp));
  EXPECT_EQ(dst, (std::vector<uint64_t>{0, 2, 1, 3, 4}));  // tie 3/3 takes the left run
  EXPECT_EQ(steps, 3u);
}

}  // namespace
}  // namespace dz::sql
