#include "sql/encoding/row_codec.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "base/le.hpp"
#include "sql/encoding/fixed_cells.hpp"
#include "sql/encoding/key_tag.hpp"
#include "base/utf8.hpp"

namespace dz::sql {

namespace {

SqlError bad(const char* text) { return SqlError::invalid_value(text); }

bool is_fixed_tag(uint8_t tag) { return tag >= 0x03 && tag <= 0x09; }

void put_fixed_payload(std::vector<uint8_t>& out, const Value& v) {
  ByteWriter w(out);
  switch (v.kind()) {
    case ValueKind::Boolean: w.u8(v.as_bool() ? 1 : 0); break;
    case ValueKind::Integer: w.i64(v.as_integer()); break;
    case ValueKind::Real: w.f64(v.as_real()); break;
    case ValueKind::Time: w.i64(v.as_time()); break;
    case ValueKind::Date: w.u32(static_cast<uint32_t>(v.as_date())); break;
    case ValueKind::Timestamp: w.i64(v.as_timestamp()); break;
    case ValueKind::Interval:
      w.u32(static_cast<uint32_t>(v.as_interval().months));
      w.u32(static_cast<uint32_t>(v.as_interval().days));
      w.i64(v.as_interval().micros);
      break;
    default: break;
  }
}

// The payload of a variable-width value, without tag or length.
Result<void, SqlError> put_variable_payload(std::vector<uint8_t>& out, const Value& v);

// An array element: 0xFF for NULL, else 0x00, the tag and the payload (fixed
// types unlengthed, whatever the row's flag).
Result<void, SqlError> put_array_element(std::vector<uint8_t>& out, const Value& e) {
  if (e.is_null()) {
    out.push_back(0xFF);
    return {};
  }
  out.push_back(0x00);
  return append_row_cell(out, e);
}

Result<void, SqlError> put_variable_payload(std::vector<uint8_t>& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Array: {
      auto elems = v.as_array();
      if (elems.size() > std::numeric_limits<uint32_t>::max()) {
        return fail(SqlError::invalid_value("array of " + std::to_string(elems.size()) + " elements is too long"));
      }
      ByteWriter(out).u32(static_cast<uint32_t>(elems.size()));
      for (const Value& e : elems) DZ_CHECK(put_array_element(out, e));
      return {};
    }
    case ValueKind::Vector: {
      auto f = v.as_vector();
      if (f.size() > 65535) {
        return fail(SqlError::invalid_value("vector dimension " + std::to_string(f.size()) + " exceeds 65535"));
      }
      ByteWriter w(out);
      w.u16(static_cast<uint16_t>(f.size()));
      w.bytes(f.data(), f.size() * sizeof(float));
      return {};
    }
    default: {
      auto b = v.as_bytes();
      out.insert(out.end(), b.begin(), b.end());
      return {};
    }
  }
}

// The value of a fixed-width payload of the tag's width.
Value fixed_value(uint8_t tag, const uint8_t* p) {
  switch (tag) {
    case 0x03: return Value::boolean(p[0] != 0);
    case 0x04: return Value::integer(load_le<int64_t>(p));
    case 0x05: return Value::real(load_le<double>(p));
    case 0x06: return Value::time(load_le<int64_t>(p));
    case 0x07: return Value::date(load_le<int32_t>(p));
    case 0x08: return Value::timestamp(load_le<int64_t>(p));
    default: return Value::interval(load_le<int32_t>(p), load_le<int32_t>(p + 4), load_le<int64_t>(p + 8));
  }
}

Result<Value, SqlError> decode_fixed(uint8_t tag, const uint8_t* p) { return fixed_value(tag, p); }

}  // namespace

bool decode_fixed_cell(uint8_t tag, std::span<const uint8_t> payload, Value& out) {
  if (!is_fixed_tag(tag) || payload.size() != fixed_cell_width(tag)) return false;
  out = fixed_value(tag, payload.data());
  return true;
}

Result<void, SqlError> append_row_cell(std::vector<uint8_t>& out, const Value& v) {
  const uint8_t tag = key_tag_of(v.kind());
  out.push_back(tag);
  if (is_fixed_tag(tag)) {
    put_fixed_payload(out, v);
    return {};
  }
  // Reserve the length, write the payload, then fill the length in.
  const size_t len_at = out.size();
  out.resize(len_at + 4);
  DZ_CHECK(put_variable_payload(out, v));
  size_t len = out.size() - len_at - 4;
  if (len > std::numeric_limits<uint32_t>::max()) {
    return fail(SqlError::invalid_value("encoded value of " + std::to_string(len) + " bytes exceeds 4294967295"));
  }
  store_u32(out.data() + len_at, static_cast<uint32_t>(len));
  return {};
}

Result<void, SqlError> encode_row_into(std::span<const Value> slots, std::vector<uint8_t>& out) {
  if (slots.size() > kMaxRowSlots) {
    return fail(SqlError::invalid_value("encoded row exceeds " + std::to_string(kMaxRowSlots) + " physical columns"));
  }
  const size_t start = out.size();
  const size_t bitmap_len = (slots.size() + 7) / 8;
  out.resize(start + 2 + bitmap_len, 0);
  store_u16(out.data() + start, static_cast<uint16_t>(slots.size() | kRowFixedWidthFlag));
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].is_null()) {
      out[start + 2 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      continue;
    }
    auto r = append_row_cell(out, slots[i]);
    if (!r) {
      out.resize(start);
      return r;
    }
  }
  return {};
}

Result<std::vector<uint8_t>, SqlError> encode_row(std::span<const Value> slots) {
  std::vector<uint8_t> out;
  DZ_CHECK(encode_row_into(slots, out));
  return out;
}

Result<RowHeader, SqlError> read_row_header(std::span<const uint8_t> row) {
  if (row.size() < 2) return fail(bad("row data too short"));
  RowHeader h;
  if (!row_header_in_place(row, h)) return fail(bad("truncated null bitmap"));
  return h;
}

Result<RowCell, SqlError> read_row_cell(std::span<const uint8_t> row, size_t pos, bool fixed_width) {
  const size_t len = row.size();
  if (pos >= len) return fail(bad("truncated column data"));
  const uint8_t tag = row[pos];
  size_t width, start;
  if (fixed_width && is_fixed_tag(tag)) {
    width = fixed_cell_width(tag);
    start = pos + 1;
  } else {
    if (len - pos - 1 < 4) return fail(bad("truncated column data"));
    width = load_u32(row.data() + pos + 1);
    start = pos + 5;
  }
  if (width > len - start) return fail(bad("truncated column value"));
  return RowCell{tag, row.subspan(start, width), start + width};
}

Result<Value, SqlError> decode_column_value(uint8_t tag, std::span<const uint8_t> p) {
  switch (tag) {
    case 0x01: return Value::blob(p);
    case 0x02:
      if (!utf8_valid(p)) return fail(bad("invalid UTF-8 in column"));
      return Value::of_bytes(ValueKind::Text, p.data(), p.size());
    case 0x0A:
      if (!utf8_valid(p)) return fail(bad("invalid UTF-8 in JSON column"));
      return Value::of_bytes(ValueKind::Json, p.data(), p.size());
    case 0x0B: return Value::jsonb(p);
    case 0x0C: return Value::tsvector(p);
    case 0x0D: return Value::tsquery(p);
    case 0x0E: return decode_array_value(p);
    case 0x0F: return decode_vector_value(p);
    default:
      if (is_fixed_tag(tag)) {
        if (p.size() != fixed_cell_width(tag)) return fail(bad("invalid fixed-width column length"));
        return decode_fixed(tag, p.data());
      }
      return fail(SqlError::invalid_value("unknown column type tag: " + std::to_string(tag)));
  }
}

Result<Value, SqlError> decode_array_value(std::span<const uint8_t> p) {
  const size_t len = p.size();
  if (len < 4) return fail(bad("truncated array length"));
  const size_t n = load_u32(p.data());
  if (n > len - 4) return fail(bad("truncated array elements"));
  std::vector<Value> elems;
  elems.reserve(n);  // bounded by the payload length checked above
  size_t pos = 4;
  for (size_t i = 0; i < n; ++i) {
    if (pos >= len) return fail(bad("truncated array elements"));
    const uint8_t marker = p[pos++];
    if (marker == 0xFF) {
      elems.emplace_back();
      continue;
    }
    if (marker != 0x00) return fail(bad("invalid array element marker"));
    if (pos >= len) return fail(bad("truncated array element"));
    const uint8_t tag = p[pos++];
    size_t width;
    if (is_fixed_tag(tag)) {
      width = fixed_cell_width(tag);
      if (width > len - pos) return fail(bad("truncated fixed-width array element"));
    } else {
      if (len - pos < 4) return fail(bad("truncated array element length"));
      width = load_u32(p.data() + pos);
      pos += 4;
      if (width > len - pos) return fail(bad("truncated variable-width array element"));
    }
    auto v = decode_column_value(tag, p.subspan(pos, width));
    if (!v) return fail(std::move(v).error());
    elems.push_back(std::move(*v));
    pos += width;
  }
  return Value::array(std::move(elems));
}

Result<Value, SqlError> decode_vector_value(std::span<const uint8_t> p) {
  if (p.size() < 2) return fail(bad("truncated vector"));
  const size_t d = load_u16(p.data());
  if (p.size() < 2 + 4 * d) return fail(bad("truncated vector payload"));
  std::vector<float> floats(d);
  if (d != 0) std::memcpy(floats.data(), p.data() + 2, 4 * d);
  return shared_f32_from_vec(std::move(floats));
}

namespace {

// Payload width of each tag in rows with the fixed-width flag; 0 marks a
// lengthed cell.
constexpr std::array<uint8_t, 256> kFixedWidthByTag = [] {
  std::array<uint8_t, 256> t{};
  for (int tag = 0x03; tag <= 0x09; ++tag) t[tag] = static_cast<uint8_t>(fixed_cell_width(static_cast<uint8_t>(tag)));
  return t;
}();

// Skips the cells of slots [from, to) starting at `pos`: one bit per NULL
// slot, one tag read and at most one length read per cell. On a cell that
// runs past the row, returns false with `pos` at that cell.
inline bool skip_slots(const uint8_t* row, size_t len, size_t from, size_t to, bool fixed_width, size_t& pos) {
  const uint8_t* bitmap = row + 2;
  size_t p = pos;
  bool ok = true;
  for (size_t i = from; i < to; ++i) {
    if ((bitmap[i >> 3] >> (i & 7)) & 1) continue;
    if (p >= len) {
      ok = false;
      break;
    }
    size_t w = fixed_width ? kFixedWidthByTag[row[p]] : 0;
    if (w != 0) {
      if (w > len - p - 1) {
        ok = false;
        break;
      }
      p += 1 + w;
      continue;
    }
    if (len - p - 1 < 4 || load_u32(row + p + 1) > len - p - 5) {
      ok = false;
      break;
    }
    p += 5 + load_u32(row + p + 1);
  }
  pos = p;
  return ok;
}

// The value of the cell at `pos` stored in `out` and `pos` moved past it,
// for the cells most rows hold: a fixed-width cell of a row with the
// fixed-width flag and a text cell of valid UTF-8, each whole within the
// row. False, with nothing changed, for any other cell, which the checked
// reads then decode or name the fault of.
inline bool taken_in_place(std::span<const uint8_t> row, size_t& pos, bool fixed_width, Value& out) {
  const uint8_t* bytes = row.data();
  const size_t len = row.size();
  if (pos >= len) return false;
  const uint8_t tag = bytes[pos];
  if (const size_t w = fixed_width ? kFixedWidthByTag[tag] : 0; w != 0) {
    if (w > len - pos - 1) return false;
    out = fixed_value(tag, bytes + pos + 1);
    pos += 1 + w;
    return true;
  }
  if (tag != 0x02 || len - pos - 1 < 4) return false;
  const size_t n = load_u32(bytes + pos + 1);
  if (n > len - pos - 5 || !utf8_valid(bytes + pos + 5, n)) return false;
  out = Value::of_bytes(ValueKind::Text, bytes + pos + 5, n);
  pos += 5 + n;
  return true;
}

// The error of the malformed cell at `pos`.
SqlError cell_error(std::span<const uint8_t> row, size_t pos, bool fixed_width) {
  auto r = read_row_cell(row, pos, fixed_width);
  return r ? bad("truncated column data") : std::move(r).error();
}

}  // namespace

Result<void, SqlError> decode_row_with_template(std::span<const uint8_t> row, std::span<const size_t> wanted,
                                                std::span<const size_t> destinations, std::span<Value> out) {
  auto hdr = read_row_header(row);
  if (!hdr) return fail(std::move(hdr).error());
  const size_t c = hdr->slot_count;
  const bool fixed = hdr->fixed_width;
  size_t pos = hdr->first_cell;
  size_t next_slot = 0;
  for (size_t h = 0; h < wanted.size(); ++h) {
    const size_t s = wanted[h];
    // Slots come ascending; a slot at or past the row's end (a column added
    // later) and every slot after it leave their destinations alone.
    if (s >= c || s < next_slot) break;
    if (!skip_slots(row.data(), row.size(), next_slot, s, fixed, pos)) return fail(cell_error(row, pos, fixed));
    if (row_slot_is_null(row, s)) {
      out[destinations[h]] = Value();
    } else if (taken_in_place(row, pos, fixed, out[destinations[h]])) {
      // A whole fixed-width or text cell, decoded as below would decode it.
    } else {
      auto cell = read_row_cell(row, pos, fixed);
      if (!cell) return fail(std::move(cell).error());
      auto v = decode_column_value(cell->tag, cell->payload);
      if (!v) return fail(std::move(v).error());
      out[destinations[h]] = std::move(*v);
      pos = cell->next;
    }
    next_slot = s + 1;
  }
  return {};
}

Result<std::vector<Value>, SqlError> decode_row(std::span<const uint8_t> row) {
  auto hdr = read_row_header(row);
  if (!hdr) return fail(std::move(hdr).error());
  std::vector<Value> out(hdr->slot_count);
  size_t pos = hdr->first_cell;
  for (size_t i = 0; i < hdr->slot_count; ++i) {
    if (row_slot_is_null(row, i)) continue;
    auto cell = read_row_cell(row, pos, hdr->fixed_width);
    if (!cell) return fail(std::move(cell).error());
    auto v = decode_column_value(cell->tag, cell->payload);
    if (!v) return fail(std::move(v).error());
    out[i] = std::move(*v);
    pos = cell->next;
  }
  return out;
}

}  // namespace dz::sql
