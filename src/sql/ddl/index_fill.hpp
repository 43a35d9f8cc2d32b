// Filling an empty index tree from the rows its table holds in the write
// transaction: B-tree indexes in key order (sql/schema/key_order_fill.hpp),
// inverted indexes by the posting-list build.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/ddl/ddl_scope.hpp"
#include "sql/schema/index_build.hpp"
#include "sql/schema/key_order_fill.hpp"

namespace dz::sql::ddl {

// Requires: the tree `__idx_{table}_{index}` exists and is empty.
Result<void, SqlError> fill_index_tree(DdlScope& scope, const TableSchema& table, const IndexDef& index);

// B-tree entries turned from rows and sorted ahead of the write.
struct SortedEntries {
  CompactEntryArena arena{0};
  std::vector<uint32_t> order;
};

// What an index build reads, kept for a later write: (row key, row) pairs
// of the rows a partial index's predicate accepts (all rows without one),
// in table order, or their B-tree entries already sorted.
struct CollectedRows {
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> rows;
  std::optional<SortedEntries> sorted;
  uint64_t count() const { return sorted ? sorted->arena.size() : rows.size(); }
};
// From a read snapshot, which keeps the write transaction free meanwhile:
// a B-tree index's entries are built and sorted here, so that the write
// transaction only appends them.
Result<CollectedRows, SqlError> collect_index_rows(const IndexBuildContext& ctx, CatalogSnapshot& snapshot,
                                                   std::string_view physical_table);
// The same through the write transaction.
Result<CollectedRows, SqlError> collect_index_rows_in_txn(const IndexBuildContext& ctx, CatalogWriteTxn& txn,
                                                          std::string_view physical_table);
// Writes the entries of collected rows into the empty tree `tree`, B-tree
// entries in key order (a unique duplicate fails before anything is written).
Result<void, SqlError> write_index_rows(const IndexBuildContext& ctx, CatalogWriteTxn& txn, std::string_view tree,
                                        const CollectedRows& rows);

}  // namespace dz::sql::ddl
