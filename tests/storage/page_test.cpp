#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "hex.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/checked_decode.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/overflow.hpp"

namespace dz::storage {
namespace {

using testing::as_bytes;

std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

Page new_leaf(PageId id = 5) { return Page::create(id, PageType::Leaf, 1); }

bool put_str(Page& p, const std::string& key, const std::string& value,
             ValueKind kind = ValueKind::Inline) {
  return leaf_node::put(p.bytes(), as_bytes(key), kind, as_bytes(value));
}

std::string decode_problem(const Page& p) {
  if (page::page_type(p.bytes()) == 1) {
    auto r = branch_node::checked_decode(p.bytes());
    return r ? std::string() : r.error();
  }
  auto r = leaf_node::checked_decode(p.bytes());
  return r ? std::string() : r.error();
}

TEST(PageTest, NewPageHeader) {
  Page p = Page::create(7, PageType::Overflow, 0xABCDEF);
  BodyView b = p.bytes();
  EXPECT_EQ(page::stored_page_id(b), 7u);
  EXPECT_EQ(page::page_type(b), 3);
  EXPECT_EQ(page::owner_stamp(b), 0xABCDEFu);
  EXPECT_EQ(page::cell_count(b), 0);
  EXPECT_EQ(page::cell_area_start(b), 8160);
  EXPECT_EQ(page::free_bytes(b), 8096);
  EXPECT_TRUE(page::checksum_ok(b));
  EXPECT_EQ(overflow::payload(b).size(), 0u);
  EXPECT_EQ(frame_offset(0), 512u);
  EXPECT_EQ(frame_offset(3), 512u + 3 * 8208);
  EXPECT_FALSE(decode_problem(new_leaf()).size());
  EXPECT_TRUE(page_checked_decode(new_leaf().bytes(), 5));
}

TEST(PageTest, CheckedDecodeOfLoadedPages) {
  EXPECT_EQ(page_checked_decode(new_leaf(4).bytes(), 5).error().display(),
            "database file is corrupted");
  for (uint16_t type : {0, 5}) {
    Page p = new_leaf();
    store_u16(&p.body[12], type);
    EXPECT_EQ(page_checked_decode(p.bytes(), 5).error().display(),
              "invalid page type " + std::to_string(type) + " on page page:5");
  }
  // Overflow and pending-free pages carry no cells to check.
  Page over = Page::create(5, PageType::Overflow, 1);
  store_u16(&over.body[28], 1);
  EXPECT_TRUE(page_checked_decode(over.bytes(), 5));
  Page pending = Page::create(5, PageType::PendingFree, 1);
  store_u16(&pending.body[26], 3);
  EXPECT_TRUE(page_checked_decode(pending.bytes(), 5));
  Page bad = new_leaf();
  ASSERT_TRUE(put_str(bad, "k", "v"));
  bad.body[8160 - 2] = 3;  // value kind
  EXPECT_EQ(page_checked_decode(bad.bytes(), 5).error().kind(), StorageErrorKind::DatabaseCorrupted);
  EXPECT_EQ(decode_problem(bad), "leaf cell 0 has invalid value type 3");
  EXPECT_EQ(leaf_node::read_cell(bad.bytes(), 0).kind, ValueKind::Inline);
}

TEST(LeafTest, RoomIsCellPlusPointer) {
  const size_t s = 100;
  for (size_t extra : {1, 2}) {
    for (bool fragmented : {false, true}) {
      SCOPED_TRACE(std::to_string(extra) + (fragmented ? " fragmented" : " contiguous"));
      Page p = new_leaf();
      // One big cell leaves free = s + extra. A fragmented page gets there
      // through a deleted cell whose dead bytes stay in the cell area.
      size_t big = 8096 - 2 - (s + extra);
      if (fragmented) {
        ASSERT_TRUE(put_str(p, "z", std::string(50, 'd')));
      }
      ASSERT_TRUE(put_str(p, "a", std::string(big - 8, 'x')));
      if (fragmented) {
        delete_cell_at(p.bytes(), 1);
        ASSERT_LT(page::contiguous_room(p.bytes()), s);
      }
      ASSERT_EQ(page::free_bytes(p.bytes()), s + extra);
      bool ok = put_str(p, "b", std::string(s - 8, 'y'));
      EXPECT_EQ(ok, extra == 2);
      EXPECT_EQ(decode_problem(p), "");
      EXPECT_EQ(page::cell_count(p.bytes()), ok ? 2 : 1);
      if (ok && fragmented) {
        EXPECT_GT(page::cell_offset(p.bytes(), 0), page::cell_offset(p.bytes(), 1));
      }
    }
  }
}

TEST(LeafTest, RawCellsRebuildAndAppend) {
  Page p = new_leaf();
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(put_str(p, k, std::string(30, *k)));
  delete_cell_at(p.bytes(), 1);
  std::vector<std::vector<uint8_t>> cells;
  for (size_t i = 0; i < page::cell_count(p.bytes()); ++i) cells.push_back(leaf_node::copy_cell(p.bytes(), i));
  EXPECT_EQ(cells[1], leaf_node::encode_cell(as_bytes("c"), ValueKind::Inline, as_bytes(std::string(30, 'c'))));
  Page rebuilt = new_leaf();
  page::rebuild_cells(rebuilt.bytes(), cells);
  Page compacted = p;
  page::compact_cells(compacted.bytes());
  // The same cells at the same places, whichever way the page was rewritten.
  EXPECT_TRUE(std::equal(rebuilt.body.begin() + 24, rebuilt.body.begin() + 64 + 6,
                         compacted.body.begin() + 24));
  EXPECT_TRUE(std::equal(rebuilt.body.begin() + page::cell_area_start(rebuilt.bytes()),
                         rebuilt.body.end(),
                         compacted.body.begin() + page::cell_area_start(compacted.bytes())));
  EXPECT_EQ(decode_problem(rebuilt), "");

  Page full = new_leaf();
  std::vector<uint8_t> big = leaf_node::encode_cell(as_bytes("k"), ValueKind::Inline,
                                                    std::vector<uint8_t>(8096 - 2 - 8, 'v'));
  EXPECT_FALSE(page::append_raw_cell(full.bytes(), std::vector<uint8_t>(big.size() + 1, 0)));
  ASSERT_TRUE(page::append_raw_cell(full.bytes(), big));
  EXPECT_EQ(page::free_bytes(full.bytes()), 0);
  EXPECT_EQ(decode_problem(full), "");
}

TEST(LeafTest, FreeSpaceOffByOneIsReported) {
  Page p = new_leaf();
  ASSERT_TRUE(put_str(p, "k", "value"));
  store_u16(&p.body[28], page::free_bytes(p.bytes()) + 1);
  EXPECT_EQ(decode_problem(p), "free-space accounting records 8082 bytes, expected 8081");
}

TEST(LeafTest, DecoderMessagesForBrokenLeaves) {
  auto ref = [](uint32_t first, uint32_t len) {
    std::string v(8, '\0');
    store_u32(reinterpret_cast<uint8_t*>(v.data()), first);
    store_u32(reinterpret_cast<uint8_t*>(v.data()) + 4, len);
    return v;
  };
  struct Case {
    std::string value;
    const char* problem;
  };
  const Case cases[] = {
      {std::string(7, '\1'), "leaf cell 0 overflow reference has 7 bytes instead of 8"},
      {ref(0, 10), "leaf cell 0 overflow reference has invalid first page 0"},
      {ref(0xFFFFFFFF, 10), "leaf cell 0 overflow reference has invalid first page 4294967295"},
      {ref(3, 1073741825), "leaf cell 0 overflow length 1073741825 exceeds 1073741824"},
      {ref(3, 1073741824), ""},
  };
  for (const Case& c : cases) {
    Page p = new_leaf();
    ASSERT_TRUE(put_str(p, "k", c.value, ValueKind::Overflow));
    EXPECT_EQ(decode_problem(p), c.problem);
  }

  Page p = new_leaf();
  ASSERT_TRUE(put_str(p, "a", "1"));
  ASSERT_TRUE(put_str(p, "b", "2"));
  Page unordered = p;
  store_u16(&unordered.body[64], page::cell_offset(p.bytes(), 1));
  store_u16(&unordered.body[66], page::cell_offset(p.bytes(), 0));
  EXPECT_EQ(decode_problem(unordered), "leaf keys 0 and 1 are not strictly ordered");
  Page twice = p;
  store_u16(&twice.body[66], page::cell_offset(p.bytes(), 0));
  EXPECT_EQ(decode_problem(twice), "cells 0 and 1 overlap at byte 8151");
  Page outside = p;
  store_u16(&outside.body[66], 8160);
  EXPECT_EQ(decode_problem(outside), "cell 1 offset 8160 lies outside cell area 8142..8160");
  Page huge = p;
  store_u16(&huge.body[24], 4049);
  EXPECT_EQ(decode_problem(huge), "cell pointer array ends at 8162, beyond page body 8160");
  Page start = p;
  store_u16(&start.body[26], 60);
  EXPECT_EQ(decode_problem(start), "cell area starts at 60, outside 68..=8160");
  Page long_key = p;
  store_u16(&long_key.body[page::cell_offset(p.bytes(), 0)], 3);
  EXPECT_EQ(decode_problem(long_key), "leaf cell 0 key ends at 8160, leaving no value type byte");
  Page long_value = p;
  store_u32(&long_value.body[page::cell_offset(p.bytes(), 0) + 2], 2);
  EXPECT_EQ(decode_problem(long_value), "leaf cell 0 value ends at 8161, beyond page body 8160");
  Page header = p;
  store_u16(&header.body[66], 8155);
  EXPECT_EQ(decode_problem(header), "leaf cell 1 header ends at 8161, beyond page body 8160");
  Page branch = p;
  store_u16(&branch.body[12], 1);
  EXPECT_EQ(leaf_node::checked_decode(branch.bytes()).error(),
            "checked leaf decode received page type 1");
}

TEST(LeafTest, HintFallsBackToPutOnEqualNeighbour) {
  Page p = new_leaf();
  ASSERT_TRUE(put_str(p, "a", "1"));
  ASSERT_TRUE(put_str(p, "c", "3"));
  EXPECT_TRUE(leaf_node::insert_with_hint(p.bytes(), 1, as_bytes("b"), ValueKind::Inline, as_bytes("2")));
  EXPECT_TRUE(leaf_node::insert_with_hint(p.bytes(), 1, as_bytes("a"), ValueKind::Inline, as_bytes("new")));
  EXPECT_TRUE(leaf_node::insert_with_hint(p.bytes(), 3, as_bytes("d"), ValueKind::Inline, as_bytes("4")));
  EXPECT_TRUE(leaf_node::insert_with_hint(p.bytes(), 9, as_bytes("0"), ValueKind::Inline, as_bytes("0")));
  auto cells = leaf_node::checked_decode(p.bytes());
  ASSERT_TRUE(cells) << cells.error();
  std::vector<std::string> got;
  for (auto& c : *cells) got.push_back(str(c.key) + "=" + str(c.value));
  EXPECT_EQ(got, (std::vector<std::string>{"0=0", "a=new", "b=2", "c=3", "d=4"}));
}

// One leaf against an ordered map: after every step the page decodes and
// holds exactly the model's cells.
TEST(LeafTest, RandomOperationsMatchAnOrderedMap) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 20; ++round) {
    Page p = new_leaf();
    std::map<std::string, std::pair<ValueKind, std::string>> model;
    auto random_key = [&] {
      std::string k(1 + rng() % 12, 'a');
      for (char& c : k) c = static_cast<char>('a' + rng() % 4);
      return k;
    };
    for (int step = 0; step < 400; ++step) {
      int op = static_cast<int>(rng() % 10);
      ValueKind kind = static_cast<ValueKind>(rng() % 3);
      // Overflow cells hold a well-formed 8-byte chain reference.
      auto make_value = [&](size_t len) {
        if (kind != ValueKind::Overflow) return std::string(len, static_cast<char>('A' + step % 26));
        std::string ref(8, '\0');
        store_u32(reinterpret_cast<uint8_t*>(ref.data()), 1 + static_cast<uint32_t>(rng() % 1000));
        store_u32(reinterpret_cast<uint8_t*>(ref.data()) + 4, static_cast<uint32_t>(rng() % kMaxValueSize));
        return ref;
      };
      std::string value = make_value(rng() % 300);
      size_t count = page::cell_count(p.bytes());
      if (op < 4) {
        std::string key = random_key();
        if (leaf_node::put(p.bytes(), as_bytes(key), kind, as_bytes(value))) {
          model[key] = {kind, value};
        } else {
          model.erase(key);  // a failed put leaves the key without a cell
        }
      } else if (op < 6 && count > 0) {
        size_t i = rng() % count;
        auto it = std::next(model.begin(), static_cast<long>(i));
        // Same-length values overwrite in place; others move.
        if (rng() % 2 && kind != ValueKind::Overflow) value = make_value(it->second.second.size());
        if (leaf_node::update_at(p.bytes(), i, as_bytes(it->first), kind, as_bytes(value))) {
          it->second = {kind, value};
        } else {
          model.erase(it);
        }
      } else if (op < 8 && count > 0) {
        size_t i = rng() % count;
        delete_cell_at(p.bytes(), i);
        model.erase(std::next(model.begin(), static_cast<long>(i)));
      } else if (op == 8) {
        page::compact_cells(p.bytes());
        for (size_t i = 1; i < page::cell_count(p.bytes()); ++i) {
          ASSERT_GT(page::cell_offset(p.bytes(), i - 1), page::cell_offset(p.bytes(), i));
        }
        size_t gap = page::cell_area_start(p.bytes()) - (64 + 2 * page::cell_count(p.bytes()));
        ASSERT_EQ(gap, page::free_bytes(p.bytes()));
      } else {
        std::string key = random_key();
        size_t hint = leaf_node::search(p.bytes(), as_bytes(key)).index + rng() % 3;
        if (leaf_node::insert_with_hint(p.bytes(), hint, as_bytes(key), kind, as_bytes(value))) {
          model[key] = {kind, value};
        } else {
          model.erase(key);
        }
      }
      auto cells = leaf_node::checked_decode(p.bytes());
      ASSERT_TRUE(cells) << cells.error() << " at round " << round << " step " << step;
      ASSERT_EQ(cells->size(), model.size());
      size_t i = 0;
      for (const auto& [key, kv] : model) {
        const LeafCell& c = (*cells)[i++];
        ASSERT_EQ(str(c.key), key);
        ASSERT_EQ(c.kind, kv.first);
        ASSERT_EQ(str(c.value), kv.second);
      }
    }
  }
}

Page new_branch(PageId id, PageId right) {
  Page p = Page::create(id, PageType::Branch, 1);
  page::set_link(p.bytes(), right);
  return p;
}

TEST(BranchTest, SeparatorsSearchAndChildren) {
  Page p = new_branch(9, 100);
  EXPECT_TRUE(branch_node::checked_decode(p.bytes()));
  // Child 100 splits at "m" into (100, 101), then 100 splits at "f" into (100, 102).
  ASSERT_TRUE(insert_separator(p.bytes(), 0, 100, as_bytes("m"), 101));
  ASSERT_TRUE(insert_separator(p.bytes(), 0, 100, as_bytes("f"), 102));
  auto cells = branch_node::checked_decode(p.bytes());
  ASSERT_TRUE(cells) << cells.error();
  ASSERT_EQ(cells->size(), 2u);
  EXPECT_EQ(str((*cells)[0].key), "f");
  EXPECT_EQ((*cells)[0].child, 100u);
  EXPECT_EQ((*cells)[1].child, 102u);
  EXPECT_EQ(page::link(p.bytes()), 101u);
  struct Probe {
    const char* key;
    size_t index;
    PageId child;
  };
  for (const Probe& pr : {Probe{"a", 0, 100}, Probe{"f", 1, 102}, Probe{"g", 1, 102},
                          Probe{"m", 2, 101}, Probe{"z", 2, 101}}) {
    size_t i = branch_node::search(p.bytes(), as_bytes(pr.key));
    EXPECT_EQ(i, pr.index) << pr.key;
    EXPECT_EQ(branch_node::child_at(p.bytes(), i), pr.child) << pr.key;
  }
  // Splitting the rightmost child updates the header's right child.
  ASSERT_TRUE(insert_separator(p.bytes(), 2, 101, as_bytes("t"), 103));
  EXPECT_EQ(page::link(p.bytes()), 103u);
  EXPECT_EQ(branch_node::child_at(p.bytes(), 2), 101u);
  EXPECT_TRUE(page_checked_decode(p.bytes(), 9));
}

TEST(BranchTest, ChildProblems) {
  Page p = new_branch(9, 100);
  ASSERT_TRUE(insert_separator(p.bytes(), 0, 50, as_bytes("k"), 100));
  Page dup = p;
  branch_node::set_child_at(dup.bytes(), 1, 50);
  EXPECT_EQ(decode_problem(dup), "branch child duplicates page 50");
  Page self = p;
  branch_node::set_child_at(self.bytes(), 0, 9);
  EXPECT_EQ(decode_problem(self), "branch child 0 points back to page 9");
  Page invalid = p;
  branch_node::set_child_at(invalid.bytes(), 1, 0xFFFFFFFF);
  EXPECT_EQ(decode_problem(invalid), "branch child 1 is invalid");
  EXPECT_EQ(page_checked_decode(invalid.bytes(), 9).error().kind(),
            StorageErrorKind::DatabaseCorrupted);
  Page unordered = p;
  ASSERT_TRUE(insert_separator(unordered.bytes(), 1, 60, as_bytes("k"), 70));
  EXPECT_EQ(decode_problem(unordered), "branch separator keys 0 and 1 are not strictly ordered");
  Page full = new_branch(9, 1);
  EXPECT_FALSE(insert_separator(full.bytes(), 0, 2, std::vector<uint8_t>(8089, 'k'), 3));
  EXPECT_TRUE(insert_separator(full.bytes(), 0, 2, std::vector<uint8_t>(8088, 'k'), 3));
}

}  // namespace
}  // namespace dz::storage
