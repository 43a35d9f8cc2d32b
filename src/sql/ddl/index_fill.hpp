// Filling an empty index tree from the rows its table holds in the write
// transaction. B-tree entries are gathered into one compact arena, sorted by
// key and written in key order, so every insert appends to the tree's right
// edge and a unique index finds a duplicate as a neighbour before anything is
// written. Inverted indexes use the posting-list build.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "sql/ddl/ddl_scope.hpp"

namespace dz::sql::ddl {

// Requires: the tree `__idx_{table}_{index}` exists and is empty.
Result<void, SqlError> fill_index_tree(DdlScope& scope, const TableSchema& table, const IndexDef& index);

// Key and value bytes of index entries, back to back, addressed by 32-bit
// offsets: entry i's key is [offsets[2i], offsets[2i+1]), its value
// [offsets[2i+1], offsets[2i+2]).
class CompactEntryArena {
 public:
  // Reserves the offsets for `entries` entries.
  explicit CompactEntryArena(size_t entries);
  // False when the arena would pass 4 GiB.
  bool add(std::span<const uint8_t> key, std::span<const uint8_t> value);
  size_t size() const { return (offsets_.size() - 1) / 2; }
  std::span<const uint8_t> key(size_t i) const { return slice(offsets_[2 * i], offsets_[2 * i + 1]); }
  std::span<const uint8_t> value(size_t i) const { return slice(offsets_[2 * i + 1], offsets_[2 * i + 2]); }
  // Entry numbers in ascending key order (equal keys keep arrival order).
  std::vector<uint32_t> key_order() const;

 private:
  std::span<const uint8_t> slice(uint32_t from, uint32_t to) const { return {bytes_.data() + from, to - from}; }
  std::vector<uint8_t> bytes_;
  std::vector<uint32_t> offsets_;
  size_t expected_entries_ = 0;
};

}  // namespace dz::sql::ddl
