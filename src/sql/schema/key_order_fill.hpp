// Writing a B-tree index in key order: the entries of every row are gathered
// into one compact arena, sorted by key and written in that order, so each
// insert appends at the tree's right edge and a unique index finds a
// duplicate as a neighbour before anything is written.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sql/schema/index_build.hpp"

namespace dz::sql {

// Key and value bytes of index entries, back to back, addressed by 32-bit
// offsets: entry i's key is [offsets[2i], offsets[2i+1]), its value
// [offsets[2i+1], offsets[2i+2]).
class CompactEntryArena {
 public:
  // Reserves the offsets for `entries` entries (0: unknown).
  explicit CompactEntryArena(size_t entries);
  // False when the arena would pass 4 GiB.
  bool add(std::span<const uint8_t> key, std::span<const uint8_t> value);
  size_t size() const { return (offsets_.size() - 1) / 2; }
  std::span<const uint8_t> key(size_t i) const { return slice(offsets_[2 * i], offsets_[2 * i + 1]); }
  std::span<const uint8_t> value(size_t i) const { return slice(offsets_[2 * i + 1], offsets_[2 * i + 2]); }
  // Entry numbers in ascending key order; equal keys in no fixed order.
  std::vector<uint32_t> key_order() const;

 private:
  std::span<const uint8_t> slice(uint32_t from, uint32_t to) const { return {bytes_.data() + from, to - from}; }
  std::vector<uint8_t> bytes_;
  std::vector<uint32_t> offsets_;
  size_t expected_entries_ = 0;
};

// Whether the row belongs to the index (a partial index's predicate).
Result<bool, SqlError> row_is_indexed(const IndexBuildContext& ctx, ByteSpan key, ByteSpan row,
                                      std::vector<Value>& scratch);

// Turns rows of a B-tree index's table into entries in a compact arena,
// skipping rows a partial index's predicate refuses; `full` is set when the
// arena would pass its 32-bit reach (the caller then builds in table order).
class EntryGatherer {
 public:
  EntryGatherer(const IndexBuildContext& ctx, uint64_t expected_rows) : ctx_(ctx), arena_(expected_rows) {}
  Result<void, SqlError> add(ByteSpan key, ByteSpan row);
  const CompactEntryArena& arena() const { return arena_; }
  CompactEntryArena take_arena() { return std::move(arena_); }
  bool full = false;

 private:
  const IndexBuildContext& ctx_;
  CompactEntryArena arena_;
  std::vector<Value> scratch_;
  std::vector<Value> row_key_;
  std::vector<uint8_t> entry_key_;
};

// Sorts the gathered entries and writes them into the empty tree `tree`; a
// unique index refuses equal neighbours before the first write.
Result<void, SqlError> write_in_key_order(const IndexBuildContext& ctx, CatalogWriteTxn& txn, std::string_view tree,
                                          const CompactEntryArena& arena);

// The same for entries already sorted: `order` is `arena.key_order()`.
Result<void, SqlError> write_sorted_entries(const IndexBuildContext& ctx, CatalogWriteTxn& txn, std::string_view tree,
                                            const CompactEntryArena& arena, std::span<const uint32_t> order);

// Fills the empty tree `tree` of a B-tree index from the rows its table
// holds in `txn`, in key order (in table order past the arena's reach).
// `expected_rows` sizes the arena (0: unknown).
Result<void, SqlError> fill_btree_index_in_key_order(const IndexBuildContext& ctx, CatalogWriteTxn& txn,
                                                     std::string_view tree, uint64_t expected_rows);

}  // namespace dz::sql
