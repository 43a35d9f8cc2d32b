// Structural checks of full pages, where the checker takes its shortcuts:
// cells whose pointers ascend, descend or are mixed, and branches with
// hundreds of children. Expected findings come from sorting, the slow way.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/le.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/node_checks.hpp"

namespace dz::storage {
namespace {

enum class Order { KeysAscending, KeysDescending, KeysShuffled };

// A leaf filled with 8-byte keys inserted in the given order: ascending keys
// leave descending pointers, descending keys ascending pointers, shuffled
// keys a mix.
Page full_leaf(Order order, std::mt19937_64& rng) {
  Page p = Page::create(5, PageType::Leaf, 1);
  std::vector<uint64_t> keys(60);
  std::iota(keys.begin(), keys.end(), 1000);
  if (order == Order::KeysDescending) std::reverse(keys.begin(), keys.end());
  if (order == Order::KeysShuffled) std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<uint8_t> key(8), value(40, 0x5A);
  for (uint64_t k : keys) {
    store_be64(key.data(), k);
    EXPECT_TRUE(leaf_node::put(p.bytes(), key, ValueKind::Inline, value));
  }
  return p;
}

std::string leaf_problem(const Page& p) {
  auto r = leaf_node::checked_decode(p.bytes());
  return r ? std::string() : r.error();
}

TEST(PageChecksTest, OverlapIsNamedInEveryPointerOrder) {
  std::mt19937_64 rng(11);
  for (Order order : {Order::KeysAscending, Order::KeysDescending, Order::KeysShuffled}) {
    Page p = full_leaf(order, rng);
    ASSERT_EQ(leaf_problem(p), "");
    BodyView b = p.bytes();
    const size_t count = page::cell_count(b);
    // The cell lowest in the body and the one just above it.
    std::vector<size_t> by_start(count);
    std::iota(by_start.begin(), by_start.end(), 0);
    std::sort(by_start.begin(), by_start.end(),
              [&](size_t x, size_t y) { return page::cell_offset(b, x) < page::cell_offset(b, y); });
    const size_t low = by_start[0], next = by_start[1];
    // Lengthening the lowest cell's value by one byte runs it into the next.
    const uint16_t off = page::cell_offset(b, low);
    store_u32(&p.body[off + 2], load_u32(&p.body[off + 2]) + 1);
    EXPECT_EQ(leaf_problem(p), "cells " + std::to_string(low) + " and " + std::to_string(next) +
                                   " overlap at byte " + std::to_string(page::cell_offset(b, next)))
        << static_cast<int>(order);
  }
}

TEST(PageChecksTest, RepeatedChildAmongHundredsNamesTheLowest) {
  std::mt19937_64 rng(12);
  std::vector<uint8_t> key(8);
  // Many valid branches one after another: ids repeat across pages, never
  // within one, and none may be taken for a repeat.
  for (int round = 0; round < 200; ++round) {
    Page p = Page::create(9, PageType::Branch, 1);
    page::set_link(p.bytes(), 7);
    std::vector<PageId> children;
    for (uint64_t n = 0;; ++n) {
      store_be64(key.data(), n);
      PageId child = static_cast<PageId>(10 + (n * 2654435761u + round) % 1000003);
      if (!page::append_raw_cell(p.bytes(), branch_node::encode_cell(child, key))) break;
      children.push_back(child);
    }
    ASSERT_GT(children.size(), 400u);
    auto r = branch_node::checked_decode(p.bytes());
    ASSERT_TRUE(r) << r.error();

    if (round % 20 != 0) continue;
    // Two repeats planted at random places; the lowest repeated id is named.
    Page bad = p;
    std::uniform_int_distribution<size_t> pick(0, children.size() - 1);
    std::vector<PageId> planted;
    for (int k = 0; k < 2; ++k) {
      size_t from = pick(rng), to = pick(rng);
      while (to == from) to = pick(rng);
      branch_node::set_child_at(bad.bytes(), to, branch_node::child_at(bad.bytes(), from));
    }
    std::vector<PageId> now;
    for (size_t i = 0; i < children.size(); ++i) now.push_back(branch_node::child_at(bad.bytes(), i));
    now.push_back(7);
    std::sort(now.begin(), now.end());
    auto dup = std::adjacent_find(now.begin(), now.end());
    ASSERT_NE(dup, now.end());
    auto bad_r = branch_node::checked_decode(bad.bytes());
    ASSERT_FALSE(bad_r);
    EXPECT_EQ(bad_r.error(), "branch child duplicates page " + std::to_string(*dup));
  }
}

// Spans in mixed pointer order, packed one after another or pushed into each
// other by a few bytes (touching is no overlap; equal starts are): the
// finding is the first overlapping neighbour pair in order of start, ties in
// index order, as a stable sort finds it.
TEST(PageChecksTest, MixedSpansFindTheOverlapTheSortFinds) {
  using node_checks::CellSpan;
  std::mt19937_64 rng(13);
  for (int round = 0; round < 2000; ++round) {
    std::vector<CellSpan> by_start;
    uint32_t at = static_cast<uint32_t>(kPageHeaderSize + rng() % 200);
    const size_t n = 2 + rng() % 300;
    const bool damaged = round % 2 == 1;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t len = 7 + static_cast<uint32_t>(rng() % 60);
      if (at + len > kPageBodySize - 2 * 300) break;  // room for the pointers
      by_start.push_back({0, at, at + len});
      at += len;
      // Now and then the next span starts inside this one, or at its start.
      if (damaged && rng() % 40 == 0) at -= static_cast<uint32_t>(rng() % 2 ? len : 1 + rng() % len);
    }
    std::vector<uint32_t> index(by_start.size());
    std::iota(index.begin(), index.end(), 0u);
    std::shuffle(index.begin(), index.end(), rng);
    std::vector<CellSpan> spans(by_start.size());
    uint64_t total = 0;
    for (size_t k = 0; k < by_start.size(); ++k) {
      spans[index[k]] = {index[k], by_start[k].start, by_start[k].end};
      total += by_start[k].end - by_start[k].start;
    }
    const auto free_field = static_cast<uint16_t>(kUsablePageSpace - 2 * spans.size() - total);

    std::vector<CellSpan> sorted = spans;
    std::stable_sort(sorted.begin(), sorted.end(), [](const CellSpan& a, const CellSpan& c) { return a.start < c.start; });
    std::optional<std::string> want;
    for (size_t k = 1; k < sorted.size() && !want; ++k) {
      if (sorted[k - 1].end > sorted[k].start) {
        want = "cells " + std::to_string(sorted[k - 1].index) + " and " + std::to_string(sorted[k].index) +
               " overlap at byte " + std::to_string(sorted[k].start);
      }
    }
    node_checks::PointerOrder mixed{false, false};
    EXPECT_EQ(node_checks::check_cell_spans(spans, mixed, free_field), want) << round;
  }
}

}  // namespace
}  // namespace dz::storage
