// Leaf and branch searches against an ordered map over keys that share long
// prefixes, differ only past their eighth byte or only in length, hold
// bytes 0x00 and 0xFF, and sit at the very end of the page body.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hex.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::storage {
namespace {

// Bytes in a string: its order is the unsigned byte order.
using Key = std::string;
using testing::as_bytes;

// Integer-like keys, or keys from a few shared heads (none, shorter than a
// word, a word, longer) and a tail of bytes where zero padding and sign
// matter.
Key random_key(std::mt19937_64& rng) {
  if (rng() % 2 == 0) {
    // Like an encoded integer, maybe followed by a row key: keys spread
    // evenly over their range, as the searches guess.
    const uint32_t v = static_cast<uint32_t>(rng() % 5000);
    Key k = {'\x04', '\x82', static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
    if (rng() % 2 == 0) k += Key("\x04\x81", 2) + static_cast<char>(rng() % 256);
    return k;
  }
  static const std::vector<Key> heads = {
      Key(), Key("\x04\x81"), Key("\x04\x82\x01\x00\x04\x81\x00\x7F", 8), Key("\x02name-0001")};
  static const uint8_t bytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
  Key k = heads[rng() % heads.size()];
  const size_t tail = rng() % 12;
  for (size_t i = 0; i < tail; ++i) k.push_back(static_cast<char>(bytes[rng() % sizeof bytes]));
  return k;
}

// The stored keys, and near misses of them: one byte longer, one shorter,
// the last byte raised or lowered.
std::vector<Key> probes_for(const std::map<Key, size_t>& stored, std::mt19937_64& rng) {
  std::vector<Key> out;
  for (const auto& [k, _] : stored) {
    out.push_back(k);
    Key longer = k;
    longer.push_back(static_cast<char>(rng()));
    out.push_back(longer);
    if (!k.empty()) {
      Key shorter(k.begin(), k.end() - 1);
      out.push_back(shorter);
      Key up = k, down = k;
      if (static_cast<uint8_t>(up.back()) < 0xFF) ++up.back();
      if (static_cast<uint8_t>(down.back()) > 0) --down.back();
      out.push_back(up);
      out.push_back(down);
    }
  }
  for (int i = 0; i < 200; ++i) out.push_back(random_key(rng));
  return out;
}

TEST(NodeSearchTest, LeafSearchMatchesAnOrderedMap) {
  std::mt19937_64 rng(97);
  for (int round = 0; round < 60; ++round) {
    std::map<Key, size_t> stored;
    const size_t want = 1 + rng() % 400;
    while (stored.size() < want) stored.emplace(random_key(rng), 0);
    // Appended in key order without a search: the first cell ends the body,
    // so a short first key with no value is the body's last bytes.
    Page p = Page::create(5, PageType::Leaf, 1);
    std::map<Key, size_t> held;
    for (const auto& [k, _] : stored) {
      const std::vector<uint8_t> value(round % 2 == 0 ? 0 : rng() % 5, 0xAB);
      if (!leaf_node::insert_append_direct(p.bytes(), as_bytes(k), ValueKind::Inline, value)) break;
      held.emplace(k, held.size());
    }
    ASSERT_TRUE(leaf_node::checked_decode(p.bytes()));
    for (const Key& probe : probes_for(held, rng)) {
      const auto at = held.lower_bound(probe);
      const size_t index = static_cast<size_t>(std::distance(held.begin(), at));
      const bool found = at != held.end() && at->first == probe;
      const LeafSearch s = leaf_node::search(p.bytes(), as_bytes(probe));
      ASSERT_EQ(s.index, index) << "round " << round;
      ASSERT_EQ(s.found, found) << "round " << round;
    }
  }
}

TEST(NodeSearchTest, BranchSearchMatchesAnOrderedMap) {
  std::mt19937_64 rng(98);
  for (int round = 0; round < 60; ++round) {
    std::map<Key, size_t> stored;
    const size_t want = 1 + rng() % 400;
    while (stored.size() < want) stored.emplace(random_key(rng), 0);
    Page p = Page::create(9, PageType::Branch, 1);
    page::set_link(p.bytes(), 1000);
    std::map<Key, size_t> held;
    for (const auto& [k, _] : stored) {
      const size_t count = page::cell_count(p.bytes());
      if (!insert_separator(p.bytes(), count, static_cast<PageId>(100 + count), as_bytes(k), 1000)) break;
      held.emplace(k, held.size());
    }
    ASSERT_TRUE(branch_node::checked_decode(p.bytes()));
    for (const Key& probe : probes_for(held, rng)) {
      // The first separator strictly greater than the key.
      const size_t index = static_cast<size_t>(std::distance(held.begin(), held.upper_bound(probe)));
      ASSERT_EQ(branch_node::search(p.bytes(), as_bytes(probe)), index) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace dz::storage
