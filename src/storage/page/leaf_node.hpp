// Leaf pages: cells of (key length u16, value length u32, key, value kind u8,
// value) in key order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "storage/page/page.hpp"

namespace dz::storage {

enum class ValueKind : uint8_t { Inline = 0, Overflow = 1, Tombstone = 2 };

inline constexpr size_t kMaxKeySize = 2048;
inline constexpr size_t kMaxInlineValueSize = 1920;
inline constexpr uint64_t kMaxValueSize = 1073741824;  // 1 GiB
inline constexpr size_t kOverflowRefSize = 8;

// A leaf cell borrowed from a page body.
struct LeafCell {
  std::span<const uint8_t> key;
  ValueKind kind = ValueKind::Inline;
  std::span<const uint8_t> value;
};

struct LeafSearch {
  bool found = false;
  size_t index = 0;
};

namespace leaf_node {

inline size_t cell_size(size_t key_len, size_t value_len) { return 7 + key_len + value_len; }

LeafSearch search(BodyView b, std::span<const uint8_t> key);
// A kind byte above 2 reads as `Inline` (only the checked decode refuses it).
LeafCell read_cell(BodyView b, size_t index);

bool insert_at(BodyMut b, size_t index, std::span<const uint8_t> key, ValueKind kind,
               std::span<const uint8_t> value);
bool insert_append_direct(BodyMut b, std::span<const uint8_t> key, ValueKind kind,
                          std::span<const uint8_t> value);
// Replaces kind and value in place; false when the length differs.
bool overwrite_value(BodyMut b, size_t index, ValueKind kind, std::span<const uint8_t> value);
// Overwrites in place, else deletes and re-inserts at the index. False leaves
// the page without the old cell (the caller splits with the new one).
bool update_at(BodyMut b, size_t index, std::span<const uint8_t> key, ValueKind kind,
               std::span<const uint8_t> value);
bool put(BodyMut b, std::span<const uint8_t> key, ValueKind kind, std::span<const uint8_t> value);
// Insert next to where the previous key went, falling back to `put`.
bool insert_with_hint(BodyMut b, size_t hint, std::span<const uint8_t> key, ValueKind kind,
                      std::span<const uint8_t> value);

std::vector<uint8_t> encode_cell(std::span<const uint8_t> key, ValueKind kind,
                                 std::span<const uint8_t> value);
std::vector<uint8_t> copy_cell(BodyView b, size_t index);

// Structural checks for a leaf received from elsewhere; the text of the first
// problem found.
Result<std::vector<LeafCell>, std::string> checked_decode(BodyView b);

}  // namespace leaf_node

inline void delete_cell_at(BodyMut b, size_t index) { page::delete_cell_at(b, index); }

}  // namespace dz::storage
