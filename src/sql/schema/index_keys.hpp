// The entry a secondary index holds for one row, in the index's tree
// `__idx_{table}_{index}`:
//   key   = the key values (plain columns under their collation, expression
//           values binary), then the row key unless the index is unique and
//           no key value is NULL;
//   value = the row key for a unique index whose plain-column values are all
//           non-NULL, else empty.
// A unique index thus addresses a row by its key values alone, which is how
// two rows with equal keys collide; NULLs never collide.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// The tree of an index: `__idx_{table}_{index}`.
std::string index_tree_name(std::string_view table, std::string_view index);

// Appends one key value under a collation (TEXT and INTERVAL collated).
void encode_index_key_value(const Value& v, Collation collation, std::vector<uint8_t>& out);

// The key values of the index for a full row.
Result<std::vector<Value>, SqlError> collect_index_key_values(const IndexDef& index, std::span<const Value> row,
                                                              const TableSchema& table,
                                                              const EvalSession* session);

// Writes the entry key into `out` (emptied first); answers whether the index
// is unique and a key value is NULL.
Result<bool, SqlError> build_index_key(std::vector<uint8_t>& out, const IndexDef& index, std::span<const Value> row,
                                       std::span<const Value> row_key, const TableSchema& table,
                                       const EvalSession* session);

// The entry value.
std::vector<uint8_t> build_index_key_from_values(const IndexDef& index, std::span<const Value> row,
                                                 std::span<const Value> row_key);

// Whether the row belongs to a partial index (true without a predicate).
Result<bool, SqlError> eval_index_key_exprs(const IndexDef& index, std::span<const Value> row,
                                            const ColumnMap& columns, const EvalSession* session);

}  // namespace dz::sql
