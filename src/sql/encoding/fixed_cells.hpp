// A stored fixed-width cell (BOOLEAN, INTEGER, REAL, TIME, DATE, TIMESTAMP,
// INTERVAL) read straight into a value: the cells row walks read most,
// without the checked decode's result per cell.
#pragma once

#include <cstdint>
#include <span>

#include "sql/types/value.hpp"

namespace dz::sql {

// Writes the cell's value into `out`, as decode_column_value decodes it,
// when `tag` is a fixed-width tag and `payload` has its width; false with
// `out` untouched otherwise, for decode_column_value to answer.
bool decode_fixed_cell(uint8_t tag, std::span<const uint8_t> payload, Value& out);

}  // namespace dz::sql
