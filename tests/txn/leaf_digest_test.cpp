// A leaf's digest frames each cell's key, kind and value straight from the
// stored bytes when the cell lies whole in the body, and through the cell
// reader otherwise. Both must give the digest (or the error) the reader's
// view of every cell gives: on well-formed leaves of every cell kind, and
// on leaves whose pointers, lengths and kinds were damaged at random.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/le.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/page.hpp"
#include "txn/merkle.hpp"

namespace dz::txn::test {
namespace {

namespace page = storage::page;
namespace leaf_node = storage::leaf_node;
using storage::PageType;
using storage::ValueKind;

// The digest as the reader's view of each cell gives it, one cell after
// another: the key's length and bytes, the kind, four bytes (the value's
// length, or an overflow reference's length field) and the value (or the
// chain's payload digest).
Result<Digest28, StorageError> reader_view_digest(storage::BodyView body, const DirtyPageMap& dirty) {
  std::vector<uint8_t> input;
  for (size_t i = 0; i < page::cell_count(body); ++i) {
    const storage::LeafCell cell = leaf_node::read_cell(body, i);
    uint8_t four[4];
    std::vector<uint8_t> tail(cell.value.begin(), cell.value.end());
    if (cell.kind == ValueKind::Overflow) {
      if (cell.value.size() != 8) return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
      const auto head = dirty.find(load_u32(cell.value.data()));
      if (head == dirty.end()) return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
      const Digest28 payload = stored_digest_of(head->second->bytes());
      if (digest_is_zero(payload)) return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
      std::memcpy(four, cell.value.data() + 4, 4);
      tail.assign(payload.begin(), payload.end());
    } else {
      store_u32(four, static_cast<uint32_t>(cell.value.size()));
    }
    uint8_t len[2];
    store_u16(len, static_cast<uint16_t>(cell.key.size()));
    input.insert(input.end(), len, len + 2);
    input.insert(input.end(), cell.key.begin(), cell.key.end());
    input.push_back(static_cast<uint8_t>(cell.kind));
    input.insert(input.end(), four, four + 4);
    input.insert(input.end(), tail.begin(), tail.end());
  }
  Blake3 hasher;
  hasher.update(input.data(), input.size());
  return first_28(hasher);
}

// Overflow heads 900..903 carry payload digests; 904 carries none.
DirtyPageMap overflow_heads() {
  DirtyPageMap dirty;
  for (PageId id = 900; id <= 904; ++id) {
    auto head = storage::Page::make_shared(id, PageType::Overflow, 1);
    if (id != 904) {
      for (size_t i = 0; i < 28; ++i) head->body[kDigestOffset + i] = static_cast<uint8_t>(id + 7 * i);
    }
    dirty.emplace(id, std::move(head));
  }
  return dirty;
}

// A leaf of cells of every kind, keys and values from a byte to long ones
// (an index leaf's many short cells among them); answers the overflow
// references it holds. With `most`, it stops after that many cells.
size_t fill_leaf(storage::Page& leaf, std::mt19937_64& rng, size_t most = SIZE_MAX) {
  page::init_body(leaf.bytes(), 5, PageType::Leaf, 1);
  size_t overflow = 0;
  for (uint32_t k = 0; k < most; ++k) {
    std::vector<uint8_t> key(4);
    store_u32(key.data(), __builtin_bswap32(k));
    key.resize(4 + rng() % (rng() % 4 == 0 ? 200 : 24), static_cast<uint8_t>(k));
    const unsigned pick = rng() % 10;
    const ValueKind kind = pick == 0 ? ValueKind::Overflow : pick == 1 ? ValueKind::Tombstone : ValueKind::Inline;
    std::vector<uint8_t> value;
    if (kind == ValueKind::Overflow) {
      value.resize(8);
      store_u32(value.data(), 900 + static_cast<uint32_t>(rng() % 4));
      store_u32(value.data() + 4, static_cast<uint32_t>(rng()));
    } else if (kind == ValueKind::Inline) {
      value.resize(rng() % (rng() % 4 == 0 ? 300 : 40));
      for (uint8_t& b : value) b = static_cast<uint8_t>(rng());
    }
    if (!leaf_node::insert_at(leaf.bytes(), page::cell_count(leaf.bytes()), key, kind, value)) return overflow;
    overflow += kind == ValueKind::Overflow;
  }
  return overflow;
}

std::string outcome(const Result<Digest28, StorageError>& r) {
  if (!r) return "error";
  std::string hex;
  for (uint8_t b : *r) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex;
}

const DigestLoader kNoLoader = [](PageId) -> Result<Digest28, StorageError> {
  return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
};

TEST(LeafDigest, EqualsTheReadersViewAndFramesOnlyOverflowCellsThroughIt) {
  std::mt19937_64 rng(2112);
  const DirtyPageMap dirty = overflow_heads();
  for (int round = 0; round < 40; ++round) {
    storage::Page leaf{};
    const size_t overflow = fill_leaf(leaf, rng);
    ASSERT_GT(page::cell_count(leaf.bytes()), 20u);
    const uint64_t before = leaf_cells_framed_by_reader();
    const auto digest = leaf_digest(leaf.bytes(), dirty, kNoLoader);
    ASSERT_TRUE(digest.has_value()) << digest.error().display();
    EXPECT_EQ(outcome(digest), outcome(reader_view_digest(leaf.bytes(), dirty))) << "round " << round;
    // Every inline and tombstone cell is framed from its bytes.
    EXPECT_EQ(leaf_cells_framed_by_reader() - before, overflow) << "round " << round;
  }
}

TEST(LeafDigest, DamagedLeavesGiveTheReadersViewOrItsError) {
  std::mt19937_64 rng(60);
  const DirtyPageMap dirty = overflow_heads();
  size_t failed = 0, passed = 0;
  for (int round = 0; round < 400; ++round) {
    storage::Page leaf{};
    fill_leaf(leaf, rng);
    storage::BodyMut b = leaf.bytes();
    const size_t n = page::cell_count(b);
    // A few damaged bytes where the digest reads: cell pointers, length
    // fields, kind bytes; lengths run past the body, pointers into it near
    // its end, kinds unknown or an overflow reference of any length or
    // naming a head without a payload digest.
    for (int d = 0, hits = 1 + static_cast<int>(rng() % 3); d < hits; ++d) {
      const size_t i = rng() % n;
      const size_t off = page::cell_offset(b, i);
      if (off + 16 > storage::kPageBodySize) continue;
      const size_t kind_at = off + 6 + load_u16(&b[off]);
      switch (rng() % 8) {
        case 0:
          store_u16(&b[storage::kPageHeaderSize + 2 * i], static_cast<uint16_t>(storage::kPageBodySize - rng() % 64));
          break;
        case 1: store_u16(&b[off], static_cast<uint16_t>(rng() % 2 ? rng() : rng() % 9000)); break;
        case 2: store_u32(&b[off + 2], static_cast<uint32_t>(rng() % 2 ? rng() : rng() % 9000)); break;
        case 6:  // a value ending one byte before, at, or one byte past the body's end
          if (kind_at < storage::kPageBodySize) {
            store_u32(&b[off + 2], static_cast<uint32_t>(storage::kPageBodySize - kind_at - 2 + rng() % 3));
          }
          break;
        case 7:  // a key whose kind byte lies last in the body, or past it
          store_u16(&b[off], static_cast<uint16_t>(storage::kPageBodySize - off - 7 + rng() % 2));
          break;
        case 3:
          if (kind_at < storage::kPageBodySize) b[kind_at] = static_cast<uint8_t>(rng() % 5);
          break;
        case 4: store_u16(&b[24], static_cast<uint16_t>(n + rng() % 4)); break;
        default:
          if (kind_at + 9 <= storage::kPageBodySize && b[kind_at] == static_cast<uint8_t>(ValueKind::Overflow)) {
            store_u32(&b[kind_at + 1], 904);
          } else {
            b[off + rng() % 16] ^= static_cast<uint8_t>(1 + rng() % 255);
          }
          break;
      }
    }
    const auto digest = leaf_digest(leaf.bytes(), dirty, kNoLoader);
    EXPECT_EQ(outcome(digest), outcome(reader_view_digest(leaf.bytes(), dirty))) << "round " << round;
    (digest ? passed : failed) += 1;
  }
  // Both outcomes were compared many times.
  EXPECT_GT(failed, 20u);
  EXPECT_GT(passed, 20u);
}

// Cell pointers aimed again at long cells make the framed input far longer
// than the body: the feed's buffer fills inside a run of inline cells and
// after the overflow references among them, and is handed over in pieces.
TEST(LeafDigest, RepeatedLongCellsOverflowTheFeedAndGiveTheReadersView) {
  std::mt19937_64 rng(7);
  const DirtyPageMap dirty = overflow_heads();
  for (int round = 0; round < 30; ++round) {
    storage::Page leaf{};
    page::init_body(leaf.bytes(), 5, PageType::Leaf, 1);
    std::vector<uint8_t> head(8);
    store_u32(head.data(), 900 + static_cast<uint32_t>(rng() % 4));
    store_u32(head.data() + 4, static_cast<uint32_t>(rng()));
    for (uint32_t k = 0; k < 3; ++k) {
      std::vector<uint8_t> key(4 + rng() % 40, static_cast<uint8_t>(k));
      store_u32(key.data(), __builtin_bswap32(k));
      const bool overflow = k == 1;
      std::vector<uint8_t> value(overflow ? head : std::vector<uint8_t>(500 + rng() % 2500));
      if (!overflow) {
        for (uint8_t& b : value) b = static_cast<uint8_t>(rng());
      }
      ASSERT_TRUE(leaf_node::insert_at(leaf.bytes(), k, key, overflow ? ValueKind::Overflow : ValueKind::Inline, value));
    }
    storage::BodyMut b = leaf.bytes();
    uint16_t offsets[3];
    for (size_t i = 0; i < 3; ++i) offsets[i] = page::cell_offset(b, i);
    const size_t n = 20 + rng() % 30;
    for (size_t i = 0; i < n; ++i) {
      const size_t pick = rng() % 8 == 0 ? 1 : (rng() % 2 ? 0 : 2);
      store_u16(&b[storage::kPageHeaderSize + 2 * i], offsets[pick]);
    }
    store_u16(&b[24], static_cast<uint16_t>(n));
    const auto digest = leaf_digest(leaf.bytes(), dirty, kNoLoader);
    ASSERT_TRUE(digest.has_value()) << digest.error().display();
    EXPECT_EQ(outcome(digest), outcome(reader_view_digest(leaf.bytes(), dirty))) << "round " << round;
  }
}

// The digests computed ahead, several leaves hashed together (on this
// thread for a few leaves, on the pool for many), equal each leaf's digest
// alone: over leaves of every fill (empty, a few cells, full), damaged
// ones, inputs longer than the feed, and leaves referencing an overflow
// head outside the transaction's pages. A leaf whose digest fails alone,
// or needs a loader, has none ahead; pages other than leaves have none.
TEST(LeafDigestsAhead, EqualEachLeafsDigestAlone) {
  std::mt19937_64 rng(26);
  for (const size_t leaves : {1, 2, 7, 8, 9, 17, 40, 63, 64, 65, 130}) {
    SCOPED_TRACE(leaves);
    DirtyPageMap dirty = overflow_heads();
    std::vector<PageId> pages = {900, 904};
    for (size_t n = 0; n < leaves; ++n) {
      const PageId id = 1000 + static_cast<PageId>(n);
      auto leaf = storage::Page::make_shared(id, PageType::Leaf, 1);
      const unsigned pick = rng() % 8;
      fill_leaf(*leaf, rng, pick == 0 ? rng() % 4 : pick == 1 ? rng() % 40 : SIZE_MAX);
      storage::BodyMut b = leaf->bytes();
      const size_t cells = page::cell_count(b);
      if (pick == 2 && cells > 0) {  // a damaged length field
        store_u32(&b[page::cell_offset(b, rng() % cells) + 2], static_cast<uint32_t>(rng() % 9000));
      }
      if (pick == 3 && cells > 2) {  // every pointer at the longest cell: an input longer than the feed
        size_t longest = 0;
        for (size_t i = 0; i < cells; ++i) {
          if (leaf_node::read_cell(b, i).value.size() > leaf_node::read_cell(b, longest).value.size()) longest = i;
        }
        for (size_t i = 0; i < cells; ++i) {
          store_u16(&b[storage::kPageHeaderSize + 2 * i], static_cast<uint16_t>(page::cell_offset(b, longest)));
        }
      }
      if (pick == 4) {  // an overflow reference to a head the transaction did not write
        std::vector<uint8_t> key(4), value(8);
        store_u32(key.data(), 0xFFFFFFFFu);
        store_u32(value.data(), 950);
        if (!leaf_node::insert_at(b, cells, key, ValueKind::Overflow, value)) continue;
      }
      dirty.emplace(id, std::move(leaf));
      pages.push_back(id);
    }
    const LeafDigests ahead = leaf_digests_ahead(dirty, pages);
    size_t with = 0;
    for (PageId id : pages) {
      const storage::BodyView body = dirty.find(id)->second->bytes();
      const bool is_leaf = page::page_type(body) == static_cast<uint16_t>(PageType::Leaf);
      const auto alone = leaf_digest(body, dirty, kNoLoader);
      const auto found = ahead.find(id);
      if (!is_leaf || !alone) {
        EXPECT_TRUE(found == ahead.end()) << "page " << id;
        continue;
      }
      ASSERT_TRUE(found != ahead.end()) << "page " << id;
      EXPECT_EQ(found->second, *alone) << "page " << id;
      ++with;
    }
    EXPECT_EQ(ahead.size(), with);
  }
}

}  // namespace
}  // namespace dz::txn::test
