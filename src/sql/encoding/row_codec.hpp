// The encoded row stored as a table's value: a 2-byte header (slot count in
// bits 0-14, fixed-width flag in bit 15), a NULL bitmap, then one cell per
// non-NULL slot. Cells are little-endian; their tags are the key tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

inline constexpr size_t kMaxRowSlots = 32767;
inline constexpr uint16_t kRowFixedWidthFlag = 0x8000;

// Encodes the slots (NULLs in the bitmap) with the fixed-width flag set.
// Fails with InvalidValue for more than 32767 slots, a cell payload beyond
// 4 GiB or a VECTOR above 65535 dimensions, which the format cannot hold.
Result<void, SqlError> encode_row_into(std::span<const Value> slots, std::vector<uint8_t>& out);
Result<std::vector<uint8_t>, SqlError> encode_row(std::span<const Value> slots);

// Appends one cell of a non-NULL value (tag, then the payload, lengthed unless
// fixed-width) as written in rows with the fixed-width flag.
Result<void, SqlError> append_row_cell(std::vector<uint8_t>& out, const Value& v);

struct RowHeader {
  size_t slot_count;
  bool fixed_width;
  size_t first_cell;  // offset of the first cell, after the bitmap
};

// The header as it lies, for readers that leave a short row to the checked
// road: false when the row is too short for its header and bitmap.
inline bool row_header_in_place(std::span<const uint8_t> row, RowHeader& out) {
  if (row.size() < 2) return false;
  const uint16_t h = static_cast<uint16_t>(row[0] | row[1] << 8);
  out.slot_count = h & 0x7FFF;
  out.fixed_width = (h & kRowFixedWidthFlag) != 0;
  out.first_cell = 2 + (out.slot_count + 7) / 8;
  return row.size() >= out.first_cell;
}

// Reads the header and checks that the bitmap is present.
Result<RowHeader, SqlError> read_row_header(std::span<const uint8_t> row);

// True when slot `i` (< slot count) is NULL.
inline bool row_slot_is_null(std::span<const uint8_t> row, size_t i) {
  return (row[2 + i / 8] >> (i % 8)) & 1;
}

struct RowCell {
  uint8_t tag;
  std::span<const uint8_t> payload;  // borrowed from the row
  size_t next;                       // position after the cell
};

Result<RowCell, SqlError> read_row_cell(std::span<const uint8_t> row, size_t pos, bool fixed_width);
Result<Value, SqlError> decode_column_value(uint8_t tag, std::span<const uint8_t> payload);
Result<Value, SqlError> decode_array_value(std::span<const uint8_t> payload);
Result<Value, SqlError> decode_vector_value(std::span<const uint8_t> payload);

// For each wanted slot (ascending) that the row holds, stores its value at
// out[destinations[h]]; slots beyond the row leave their destination as it
// was. On error, values stored before it stay.
Result<void, SqlError> decode_row_with_template(std::span<const uint8_t> row, std::span<const size_t> wanted,
                                                std::span<const size_t> destinations, std::span<Value> out);

// Every slot of the row.
Result<std::vector<Value>, SqlError> decode_row(std::span<const uint8_t> row);

}  // namespace dz::sql
