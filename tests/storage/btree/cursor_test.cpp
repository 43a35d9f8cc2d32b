#include <gtest/gtest.h>

#include <map>
#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "base/le.hpp"
#include "storage/btree/cursor.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::storage {
namespace {

struct Tree {
  std::map<PageId, std::unique_ptr<Page>> pages;

  void leaf(PageId id, std::vector<uint8_t> keys) {
    auto p = std::make_unique<Page>(Page::create(id, PageType::Leaf, 1));
    for (uint8_t k : keys) {
      uint8_t key[1] = {k};
      EXPECT_TRUE(leaf_node::insert_append_direct(p->bytes(), key, ValueKind::Inline, key));
    }
    pages[id] = std::move(p);
  }
  void branch(PageId id, std::vector<std::pair<PageId, uint8_t>> cells, PageId right) {
    auto p = std::make_unique<Page>(Page::create(id, PageType::Branch, 1));
    std::vector<std::vector<uint8_t>> encoded;
    for (auto [child, sep] : cells) {
      uint8_t key[1] = {sep};
      encoded.push_back(branch_node::encode_cell(child, key));
    }
    page::rebuild_cells(p->bytes(), encoded);
    page::set_link(p->bytes(), right);
    pages[id] = std::move(p);
  }
  CursorPageSource source() {
    return [this](PageId id) -> Result<const Page*, StorageError> {
      auto it = pages.find(id);
      if (it == pages.end()) return fail(StorageError::page_out_of_bounds(id));
      return it->second.get();
    };
  }
  uint8_t key_at(const Cursor& c) {
    return leaf_node::read_cell(pages.at(c.leaf)->bytes(), c.index).key[0];
  }
};

// Root 10: [leaf 1 | 4 | leaf 2 | 8 | leaf 3].
Tree sample() {
  Tree t;
  t.leaf(1, {1, 2, 3});
  t.leaf(2, {4, 6});
  t.leaf(3, {8, 9});
  t.branch(10, {{1, 4}, {2, 8}}, 3);
  return t;
}

std::vector<uint8_t> walk(Tree& t, Cursor c) {
  std::vector<uint8_t> out;
  while (c.valid) {
    out.push_back(t.key_at(c));
    EXPECT_TRUE(c.advance(t.source()).has_value());
  }
  return out;
}

TEST(Cursor, SeekAndAdvance) {
  Tree t = sample();
  auto first = Cursor::seek_first(t.source(), 10);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(walk(t, *first), (std::vector<uint8_t>{1, 2, 3, 4, 6, 8, 9}));
  struct Case {
    uint8_t key;
    std::vector<uint8_t> rest;
  };
  const Case cases[] = {{0, {1, 2, 3, 4, 6, 8, 9}}, {4, {4, 6, 8, 9}},  // equal to a separator
                        {5, {6, 8, 9}},              {7, {8, 9}},        // past a leaf's end
                        {10, {}}};
  for (const Case& c : cases) {
    uint8_t key[1] = {c.key};
    auto cur = Cursor::seek(t.source(), 10, key);
    ASSERT_TRUE(cur.has_value());
    EXPECT_EQ(walk(t, *cur), c.rest) << int(c.key);
  }
  Cursor done = *Cursor::seek(t.source(), 10, std::vector<uint8_t>{10});
  EXPECT_FALSE(*done.advance(t.source()));
  EXPECT_FALSE(*done.advance(t.source()));
}

// Seeds trees of two to four levels over random key sets, then seeks
// ascending keys with walks between them that stop below the next key, as
// index lists do: each onward seek lands where a seek from the root does.
TEST(Cursor, OnwardSeeksLandWhereSeeksFromTheRootDo) {
  std::mt19937_64 rng(97);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> keys;
    for (int k = 0; k < 255; ++k) {
      if (rng() % 3 == 0) keys.push_back(static_cast<uint8_t>(k));
    }
    if (keys.size() < 2) continue;
    Tree t;
    PageId next = 1;
    std::vector<std::pair<PageId, uint8_t>> level;  // (page, its first key)
    for (size_t i = 0; i < keys.size();) {
      const size_t n = std::min<size_t>(keys.size() - i, 1 + rng() % 5);
      t.leaf(next, std::vector<uint8_t>(keys.begin() + i, keys.begin() + i + n));
      level.push_back({next++, keys[i]});
      i += n;
    }
    while (level.size() > 1) {
      std::vector<std::pair<PageId, uint8_t>> up;
      for (size_t i = 0; i < level.size();) {
        size_t n = std::min<size_t>(level.size() - i, 2 + rng() % 3);
        if (level.size() - i - n == 1) ++n;  // no branch of one child
        std::vector<std::pair<PageId, uint8_t>> cells;
        for (size_t j = i; j + 1 < i + n; ++j) cells.push_back({level[j].first, level[j + 1].second});
        t.branch(next, cells, level[i + n - 1].first);
        up.push_back({next++, level[i].second});
        i += n;
      }
      level = std::move(up);
    }
    const PageId root = level[0].first;
    Cursor c;
    for (unsigned sought = rng() % 40; sought < 256;) {
      const uint8_t key[1] = {static_cast<uint8_t>(sought)};
      ASSERT_TRUE(c.seek_onward(t.source(), root, key).has_value());
      const auto want = std::lower_bound(keys.begin(), keys.end(), sought);
      ASSERT_EQ(c.valid, want != keys.end()) << round << " " << sought;
      if (c.valid) {
        ASSERT_EQ(t.key_at(c), *want) << round << " " << sought;
      }
      // A walk of up to a dozen entries that stops below the next key.
      sought += 1 + rng() % 30;
      for (int steps = static_cast<int>(rng() % 12); c.valid && steps > 0 && t.key_at(c) < sought; --steps) {
        ASSERT_TRUE(c.advance(t.source()).has_value());
      }
    }
  }
}

std::vector<uint8_t> walk_back(Tree& t, Cursor c) {
  std::vector<uint8_t> out;
  while (c.valid) {
    out.push_back(t.key_at(c));
    EXPECT_TRUE(c.retreat(t.source()).has_value());
  }
  return out;
}

TEST(Cursor, SeekBeforeAndRetreat) {
  Tree t = sample();
  auto last = Cursor::seek_last(t.source(), 10);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(walk_back(t, *last), (std::vector<uint8_t>{9, 8, 6, 4, 3, 2, 1}));
  // Every key from below the first to past the last: the entries below it,
  // last first.
  const std::vector<uint8_t> all = {1, 2, 3, 4, 6, 8, 9};
  for (uint8_t k = 0; k <= 11; ++k) {
    std::vector<uint8_t> want;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (*it < k) want.push_back(*it);
    }
    auto c = Cursor::seek_before(t.source(), 10, std::vector<uint8_t>{k});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(walk_back(t, *c), want) << int(k);
  }
  Cursor done = *Cursor::seek_before(t.source(), 10, std::vector<uint8_t>{1});
  EXPECT_FALSE(done.valid);
  EXPECT_FALSE(*done.retreat(t.source()));

  Tree empty;
  empty.leaf(0, {});
  EXPECT_FALSE(Cursor::seek_last(empty.source(), 0)->valid);
  EXPECT_FALSE(Cursor::seek_before(empty.source(), 0, std::vector<uint8_t>{1})->valid);

  // An empty leaf in the middle leaves the cursor invalid with its path, so
  // a walk can step past it.
  Tree hole;
  hole.leaf(1, {1, 2});
  hole.leaf(2, {});
  hole.leaf(3, {8, 9});
  hole.branch(10, {{1, 4}, {2, 8}}, 3);
  auto h = Cursor::seek_before(hole.source(), 10, std::vector<uint8_t>{8});
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->valid);
  EXPECT_FALSE(h->path.empty());
  ASSERT_TRUE(*h->prev_leaf(hole.source()));
  EXPECT_EQ(walk_back(hole, *h), (std::vector<uint8_t>{2, 1}));

  Tree cycle = sample();
  cycle.branch(1, {}, 10);  // the first child points back at the root
  auto r = Cursor::seek_before(cycle.source(), 10, std::vector<uint8_t>{4});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(StorageErrorKind::DatabaseCorrupted));
}

TEST(Cursor, EdgeTrees) {
  Tree empty;
  empty.leaf(0, {});
  EXPECT_FALSE(Cursor::seek_first(empty.source(), 0)->valid);
  EXPECT_FALSE(Cursor::seek(empty.source(), 0, std::vector<uint8_t>{1})->valid);

  Tree right_only;
  right_only.leaf(1, {5});
  right_only.branch(2, {}, 1);
  auto c = Cursor::seek_first(right_only.source(), 2);
  ASSERT_TRUE(c.has_value() && c->valid);
  EXPECT_EQ(right_only.key_at(*c), 5);

  Tree cycle = sample();
  cycle.branch(3, {}, 10);  // a child that points back at the root
  auto r = Cursor::seek(cycle.source(), 10, std::vector<uint8_t>{9});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(StorageErrorKind::DatabaseCorrupted));

  Tree wrong = sample();
  wrong.pages[3] = std::make_unique<Page>(Page::create(3, PageType::Overflow, 1));
  auto w = Cursor::seek(wrong.source(), 10, std::vector<uint8_t>{9});
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is(StorageErrorKind::InvalidPageType));
  EXPECT_EQ(w.error().page(), 3u);
  EXPECT_EQ(w.error().page_type(), 3);
}

}  // namespace
}  // namespace dz::storage
