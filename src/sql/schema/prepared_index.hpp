// A decode plan of one table for a set of wanted columns: which come from the
// row key, which from row cells, which need their DEFAULT because an old row
// lacks the cell, and which VIRTUAL columns must be computed (with every
// column they read). Built once per statement, reused for every row.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

struct DefaultColumnRecord {
  size_t slot = 0;
  size_t position = 0;
  Expr default_expr;
  std::string name;
  DataType data_type;
  bool nullable = true;
};

struct VirtualColumnRecord {
  Expr expr;
  size_t position = 0;
  DataType data_type;
  bool nullable = true;
  ColumnExprShape shape;
};

struct PreparedIndex {
  std::vector<std::pair<size_t, size_t>> key_columns;  // (key index, position), by position
  std::vector<size_t> row_slots;                       // ascending
  std::vector<size_t> row_positions;                   // parallel to row_slots
  std::vector<std::pair<size_t, size_t>> other_key_columns;
  std::vector<size_t> other_row_slots;
  std::vector<size_t> other_row_positions;
  std::vector<DefaultColumnRecord> row_defaults;
  std::vector<DefaultColumnRecord> other_row_defaults;
  std::vector<VirtualColumnRecord> virtual_columns;  // ascending by position
  ColumnMap column_map;  // the table's, when VIRTUAL columns are computed
  std::vector<size_t> positions;  // every wanted position, ascending
  size_t column_count = 0;
  size_t key_column_count = 0;
  uint8_t coercion_flag = 0;

  // `wanted` in any order, repeats allowed; every position names a column.
  static PreparedIndex make(const TableSchema& table, std::span<const size_t> wanted);
  // The plan without the wanted entries at `sorted_positions`.
  PreparedIndex without_positions(std::span<const size_t> sorted_positions) const;
};

// Fills the plan's wanted positions of `out` (sized to the table) from one
// stored entry: key columns, row cells, DEFAULTs of cells an old row lacks,
// then VIRTUAL columns computed from what is already there.
Result<void, SqlError> fill_virtual_generated_columns(const PreparedIndex& plan, std::span<const uint8_t> key,
                                                      std::span<const uint8_t> row, std::span<Value> out,
                                                      const EvalSession* session);

// Decodes the plan's columns into `scratch`, which ends up `column_count`
// long; values an earlier plan left at other positions stay.
Result<void, SqlError> index_key_values_from_row(const PreparedIndex& plan, std::span<const uint8_t> key,
                                                 std::span<const uint8_t> row, std::vector<Value>& scratch,
                                                 const EvalSession* session);

}  // namespace dz::sql
