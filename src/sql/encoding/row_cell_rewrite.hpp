// Changing one column of an encoded row: in place when the new cell has the
// old cell's size (and, in a fixed-width row, the same length-field class),
// else by writing a copy of the row with that cell replaced. Copies are
// always in fixed-width form; their other cells keep their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// Where slot `slot` of a row stands: a cell (its type byte at `pos`), NULL
// in the bitmap, or missing (the row was written before the slot existed).
struct RowCellPosition {
  enum class State : uint8_t { Cell, Null, Missing };
  State state = State::Missing;
  size_t pos = 0;
};
Result<RowCellPosition, SqlError> locate_row_cell(std::span<const uint8_t> row, size_t slot);

// Replaces the cell whose type byte is at `pos` by the cell of `value` when
// it has the same size: true when the row was changed, false (row untouched)
// when the caller must rewrite the row. A position or cell running past the
// row is "truncated column data".
Result<bool, SqlError> overwrite_cell_at(std::span<uint8_t> row, size_t pos, bool fixed_width, const Value& value);

// Writes into `out` (cleared first) a copy of `row` whose column `column`
// holds `value` (NULL allowed), widening the row with NULLs when the column
// lies beyond it. A column of 32767 or more is refused before anything is
// written.
Result<void, SqlError> rewrite_row_with_cell(std::span<const uint8_t> row, size_t column, const Value& value,
                                             std::vector<uint8_t>& out);

}  // namespace dz::sql
