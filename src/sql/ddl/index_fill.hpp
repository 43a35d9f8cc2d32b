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
#include "sql/schema/index_build.hpp"

namespace dz::sql::ddl {

// Requires: the tree `__idx_{table}_{index}` exists and is empty.
Result<void, SqlError> fill_index_tree(DdlScope& scope, const TableSchema& table, const IndexDef& index);

// The rows an index build reads, kept for a later write: (row key, row)
// pairs of the rows a partial index's predicate accepts (all rows without
// one), in table order.
struct CollectedRows {
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> rows;
  uint64_t count() const { return rows.size(); }
};
// From a read snapshot, which keeps the write transaction free meanwhile.
Result<CollectedRows, SqlError> collect_index_rows(const IndexBuildContext& ctx, CatalogSnapshot& snapshot,
                                                   std::string_view physical_table);
// The same through the write transaction.
Result<CollectedRows, SqlError> collect_index_rows_in_txn(const IndexBuildContext& ctx, CatalogWriteTxn& txn,
                                                          std::string_view physical_table);
// Writes the entries of collected rows into the empty tree `tree`, B-tree
// entries in key order (a unique duplicate fails before anything is written).
Result<void, SqlError> write_index_rows(const IndexBuildContext& ctx, CatalogWriteTxn& txn, std::string_view tree,
                                        const CollectedRows& rows);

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
  // Entry numbers in ascending key order; equal keys in no fixed order.
  std::vector<uint32_t> key_order() const;

 private:
  std::span<const uint8_t> slice(uint32_t from, uint32_t to) const { return {bytes_.data() + from, to - from}; }
  std::vector<uint8_t> bytes_;
  std::vector<uint32_t> offsets_;
  size_t expected_entries_ = 0;
};

}  // namespace dz::sql::ddl
