// Filling a new index's tree from the rows its table already holds: check the
// definition and prepare decode plans (build_index), turn every row into index
// material, then write all of it in one pass. The caller created the tree
// empty and undoes a failed build by rolling back.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "sql/fts/postings.hpp"
#include "sql/schema/catalog_txn.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/table_schema.hpp"

namespace dz::sql {

// B-tree entries kept back to back in one byte arena: for entry i, key bytes
// [bounds[2i], bounds[2i+1]) and value bytes [bounds[2i+1], bounds[2i+2]).
class IndexEntryArena {
 public:
  void add(std::span<const uint8_t> key, std::span<const uint8_t> value);
  size_t size() const { return bounds_.size() / 2; }
  std::span<const uint8_t> key(size_t i) const { return slice(bounds_[2 * i], bounds_[2 * i + 1]); }
  std::span<const uint8_t> value(size_t i) const { return slice(bounds_[2 * i + 1], end_of(i)); }

 private:
  std::span<const uint8_t> slice(size_t from, size_t to) const { return {bytes_.data() + from, to - from}; }
  size_t end_of(size_t i) const { return 2 * i + 2 < bounds_.size() ? bounds_[2 * i + 2] : bytes_.size(); }
  std::vector<uint8_t> bytes_;
  std::vector<size_t> bounds_;
};

using IndexBuildMaterial = std::variant<IndexEntryArena, fts::InvertedRows>;

struct IndexBuildContext {
  PreparedIndex key_plan;
  std::optional<PreparedIndex> predicate_plan;
  const ColumnMap* column_map = nullptr;
  size_t inverted_key_column = 0;  // inverted kinds only
  const TableSchema* table = nullptr;
  const IndexDef* index = nullptr;
  std::vector<size_t> row_key_columns;
  EvalSession session;  // carries the cancel flag into evaluations
  const CancelFlag* cancel = nullptr;
};

// `table` and `index` must outlive the context; `cancel` (optional) is
// polled throughout the build.
Result<IndexBuildContext, SqlError> build_index(const TableSchema& table, const IndexDef& index,
                                                const CancelFlag* cancel);

// The row key an entry of the row stored under `key` points at, from the
// decoded `row` (the primary key columns) or the key itself (the hidden row
// key of a table without a primary key).
Result<void, SqlError> collect_entry_row_key(const IndexBuildContext& ctx, std::span<const uint8_t> key,
                                             std::span<const Value> row, std::vector<Value>& out);

Result<void, SqlError> build_index_entries_for_row(const IndexBuildContext& ctx, std::span<const uint8_t> key,
                                                   std::span<const uint8_t> row, std::vector<Value>& scratch,
                                                   std::vector<Value>& scratch_row_key,
                                                   IndexBuildMaterial& material);

// Scans the table's tree and writes the index tree `tree`.
Result<void, SqlError> build_fts_index_for_table(const IndexBuildContext& ctx, CatalogWriteTxn& txn,
                                                 std::string_view tree);

}  // namespace dz::sql
