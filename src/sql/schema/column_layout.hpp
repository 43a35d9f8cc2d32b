// Where each column of a table lives in a stored entry: primary-key columns
// in the row key, every other column in a cell of the encoded row. Cells keep
// their physical position for good: ADD COLUMN takes the next one, DROP
// COLUMN leaves a dropped slot behind, so rows never need rewriting.
#pragma once

#include "base/result.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

inline constexpr size_t kMaxLogicalColumns = 65535;
inline constexpr size_t kMaxStoredPhysicalColumns = 32767;

// Fills the derived layout fields from the parts (name, columns,
// primary_key, dropped_positions, ...); `strict` is reset to 0.
Result<TableSchema, SqlError> build_column_layout(TableSchema parts);

// The limits a definition must meet before it is stored or after it is read.
Result<void, SqlError> check_physical_column_count(const TableSchema& table);

// The number of cells of a row written under the table's current layout.
inline size_t physical_column_count(const TableSchema& table) { return table.physical_to_logical.size(); }

}  // namespace dz::sql
