// Decoding stored entries into the output rows of a SELECT list under its
// RowDecodePlan, prepared once per statement and used for every entry:
// only the columns the list names are decoded; a row of the shape the
// plan's fixed-width probe expects is read at fixed offsets, a whole row of
// a key-first table cell by cell after its key, any other row through the
// general row template; computed items are evaluated on the decoded
// columns. The rows equal what the general pipeline projects.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/access/decode_plans.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

class ProjectedRowDecoder {
 public:
  // Borrows the plan and the table for its lifetime.
  ProjectedRowDecoder(const RowDecodePlan& plan, const TableSchema& table, const CancelFlag* cancel);

  // The output row of one entry (key bytes, encoded row bytes).
  Result<Row, SqlError> decode(std::span<const uint8_t> key, std::span<const uint8_t> row);

 private:
  Result<Row, SqlError> whole_row(const decode::WholeRow& plan, std::span<const uint8_t> key,
                                  std::span<const uint8_t> row);
  Result<Row, SqlError> column_list(const decode::ColumnList& plan, std::span<const uint8_t> key,
                                    std::span<const uint8_t> row);
  Result<Row, SqlError> computed(const decode::Computed& plan, std::span<const uint8_t> key,
                                 std::span<const uint8_t> row);
  // The key column's value, for a single-column key.
  Result<Value, SqlError> key_value(std::span<const uint8_t> key) const;
  // The probed cells into `out`; false when the row's shape differs.
  Result<bool, SqlError> read_probed_cells(const FixedWidthProbe& probe, std::span<const uint8_t> row,
                                           Row& out) const;
  // Every column of a key-first row into `out`; false when the row holds
  // another number of cells than the table has value columns.
  Result<bool, SqlError> read_key_first(std::span<const uint8_t> key, std::span<const uint8_t> row, Row& out) const;
  // The plan's columns into the scratch row, laid out as the table.
  Result<void, SqlError> decode_columns(const std::optional<PreparedIndex>& extractor, std::span<const uint8_t> key,
                                        std::span<const uint8_t> row);

  const RowDecodePlan& plan_;
  const TableSchema& table_;
  EvalSession session_;
  RowTemplate whole_;
  // ColumnList with direct slot reads: the output index of the key column
  // (none when not read), the row slots ascending and their output indices.
  std::optional<size_t> key_output_;
  std::vector<size_t> slots_;
  std::vector<size_t> slot_outputs_;
  bool integer_key_ = false;
  Row scratch_;
};

}  // namespace dz::sql
