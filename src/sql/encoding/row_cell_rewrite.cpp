#include "sql/encoding/row_cell_rewrite.hpp"

#include <cstring>
#include <string>

#include "base/le.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_codec.hpp"

namespace dz::sql {

namespace {

bool is_fixed_tag(uint8_t tag) { return tag >= 0x03 && tag <= 0x09; }

SqlError truncated() { return SqlError::invalid_value("truncated column data"); }

// The most a thread keeps of the buffer that cells are patched from.
constexpr size_t kKeptCellBytes = 4096;

}  // namespace

Result<RowCellPosition, SqlError> locate_row_cell(std::span<const uint8_t> row, size_t slot) {
  const RowHeader header = DZ_TRY(read_row_header(row));
  if (slot >= header.slot_count) return RowCellPosition{RowCellPosition::State::Missing, 0};
  if (row_slot_is_null(row, slot)) return RowCellPosition{RowCellPosition::State::Null, 0};
  size_t pos = header.first_cell;
  for (size_t i = 0; i < slot; ++i) {
    if (row_slot_is_null(row, i)) continue;
    pos = DZ_TRY(read_row_cell(row, pos, header.fixed_width)).next;
  }
  return RowCellPosition{RowCellPosition::State::Cell, pos};
}

Result<bool, SqlError> overwrite_cell_at(std::span<uint8_t> row, size_t pos, bool fixed_width, const Value& value) {
  if (pos >= row.size()) return fail(truncated());
  const uint8_t stored_tag = row[pos];
  size_t start = 0;
  size_t end = 0;
  if (fixed_width && is_fixed_tag(stored_tag)) {
    start = pos + 1;
    end = start + fixed_cell_width(stored_tag);
  } else {
    if (row.size() - pos - 1 < 4) return fail(truncated());
    start = pos + 5;
    end = start + load_u32(row.data() + pos + 1);
  }
  if (end > row.size()) return fail(truncated());
  if (value.is_null()) return false;
  const uint8_t tag = key_tag_of(value.kind());
  // A fixed-width row writes lengths only for the variable kinds: a change
  // of class would add or remove a length field.
  if (fixed_width && is_fixed_tag(stored_tag) != is_fixed_tag(tag)) return false;
  if (is_fixed_tag(tag) && end - start != fixed_cell_width(tag)) return false;
  // An UPDATE patches one cell per row and column: the cell is encoded into
  // this thread's buffer, kept between calls so that a patch allocates
  // nothing, and given back when a long value grew it.
  thread_local std::vector<uint8_t> cell;
  cell.clear();
  auto release_long = [] {
    if (cell.capacity() > kKeptCellBytes) std::vector<uint8_t>().swap(cell);
  };
  if (auto encoded = append_row_cell(cell, value); !encoded) {
    release_long();
    return fail(std::move(encoded).error());
  }
  const size_t payload_at = is_fixed_tag(tag) ? 1 : 5;
  const bool fits = cell.size() - payload_at == end - start;
  if (fits) {
    row[pos] = tag;
    std::memcpy(row.data() + start, cell.data() + payload_at, end - start);
  }
  release_long();
  return fits;
}

Result<void, SqlError> rewrite_row_with_cell(std::span<const uint8_t> row, size_t column, const Value& value,
                                             std::vector<uint8_t>& out) {
  const RowHeader header = DZ_TRY(read_row_header(row));
  if (column >= kMaxRowSlots) {
    return fail(SqlError::invalid_value("encoded row column index must be less than " +
                                        std::to_string(kMaxRowSlots)));
  }
  const size_t n = header.slot_count;
  const size_t m = std::max(n, column + 1);
  out.clear();
  out.resize(2 + (m + 7) / 8, 0xFF);
  store_u16(out.data(), static_cast<uint16_t>(m | kRowFixedWidthFlag));
  std::memcpy(out.data() + 2, row.data() + 2, (n + 7) / 8);
  // Slots past the old width are NULL, including the unused high bits of
  // the old bitmap's last byte.
  if (n % 8 != 0 && column >= n) out[2 + n / 8] |= static_cast<uint8_t>(0xFF << (n % 8));
  auto set_null = [&](size_t i, bool null) {
    const uint8_t bit = static_cast<uint8_t>(1u << (i % 8));
    if (null) {
      out[2 + i / 8] |= bit;
    } else {
      out[2 + i / 8] &= static_cast<uint8_t>(~bit);
    }
  };
  set_null(column, value.is_null());
  size_t pos = header.first_cell;
  for (size_t i = 0; i < m; ++i) {
    if (i < n && !row_slot_is_null(row, i)) {
      const RowCell cell = DZ_TRY(read_row_cell(row, pos, header.fixed_width));
      pos = cell.next;
      if (i != column) {
        out.push_back(cell.tag);
        if (!is_fixed_tag(cell.tag)) {
          const size_t at = out.size();
          out.resize(at + 4);
          store_u32(out.data() + at, static_cast<uint32_t>(cell.payload.size()));
        }
        out.insert(out.end(), cell.payload.begin(), cell.payload.end());
      }
    }
    if (i == column && !value.is_null()) DZ_TRY(append_row_cell(out, value));
  }
  return {};
}

}  // namespace dz::sql
