#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "storage/btree/page_allocator.hpp"

namespace dz::storage {
namespace {

std::vector<PageId> take(PageAllocator& a, size_t n, bool nonzero = false) {
  std::vector<PageId> out;
  for (size_t i = 0; i < n; ++i) out.push_back(nonzero ? *a.allocate_nonzero() : *a.allocate());
  return out;
}

TEST(PageAllocator, StackOrders) {
  PageAllocator fresh;
  EXPECT_EQ(take(fresh, 3), (std::vector<PageId>{0, 1, 2}));
  EXPECT_EQ(fresh.allocated(), (std::vector<PageId>{0, 1, 2}));

  PageAllocator chunks(100);
  chunks.push_free(5);
  chunks.push_free_many({7, 8});
  EXPECT_EQ(take(chunks, 4), (std::vector<PageId>{8, 7, 5, 100}));

  PageAllocator list(100);
  list.push_free_list({7, 8});
  EXPECT_EQ(take(list, 3), (std::vector<PageId>{7, 8, 100}));

  PageAllocator rebuilt(100);
  rebuilt.push_free(1);
  rebuilt.rebuild_free_stack({4, 3});
  EXPECT_EQ(take(rebuilt, 3), (std::vector<PageId>{4, 3, 100}));
}

TEST(PageAllocator, PageZeroNeverJoinsAChain) {
  PageAllocator fresh;
  EXPECT_EQ(*fresh.allocate_nonzero(), 1u);
  EXPECT_EQ(fresh.peek_free(), std::optional<PageId>(0));
  EXPECT_EQ(*fresh.allocate(), 0u);
  EXPECT_EQ(fresh.pop_free(), std::nullopt);

  PageAllocator zero_on_top(50);
  zero_on_top.push_free(9);
  zero_on_top.push_free(0);
  EXPECT_EQ(*zero_on_top.allocate_nonzero(), 9u);
  EXPECT_EQ(*zero_on_top.allocate(), 0u);
  EXPECT_EQ(*zero_on_top.allocate(), 50u);
}

TEST(PageAllocator, CopiesShareChunksAndExhaustion) {
  PageAllocator a(10);
  a.push_free_many({1, 2, 3});
  PageAllocator b = a;
  EXPECT_EQ(take(a, 2), (std::vector<PageId>{3, 2}));
  EXPECT_EQ(take(b, 4), (std::vector<PageId>{3, 2, 1, 10}));
  EXPECT_EQ(a.peek_free(), std::optional<PageId>(1));

  PageAllocator nested(10);
  nested.push_free(4);
  nested.push_free_many({6});
  EXPECT_EQ(*nested.pop_free(), 6u);
  EXPECT_EQ(nested.peek_free(), std::optional<PageId>(4));

  PageAllocator full(0xFFFFFFFE);
  EXPECT_EQ(*full.allocate(), 0xFFFFFFFEu);
  auto r = full.allocate();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(StorageErrorKind::PageIdExhausted));
  EXPECT_EQ(full.allocated().size(), 1u);
}

TEST(PageAllocator, LongHistoryDropsWithoutRecursion) {
  PageAllocator a(1);
  for (PageId i = 0; i < 200000; ++i) a.push_free(i + 2);
  PageAllocator copy = a;
  EXPECT_EQ(*copy.pop_free(), 200001u);
}

}  // namespace
}  // namespace dz::storage
