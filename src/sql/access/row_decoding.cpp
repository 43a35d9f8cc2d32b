#include "sql/access/row_decoding.hpp"

#include <array>
#include <cstring>
#include <numeric>

#include "base/le.hpp"
#include "base/utf8.hpp"
#include "sql/encoding/fixed_cells.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_codec.hpp"

namespace dz::sql {

size_t fixed_cell_payload_width(uint8_t tag) {
  switch (static_cast<KeyTag>(tag)) {
    case KeyTag::Boolean: return 1;
    case KeyTag::Date: return 4;
    case KeyTag::Integer:
    case KeyTag::Real:
    case KeyTag::Time:
    case KeyTag::Timestamp: return 8;
    case KeyTag::Interval: return 16;
    default: return 0;
  }
}

int64_t CellRef::i64() const { return static_cast<int64_t>(load_u64(payload.data())); }
double CellRef::f64() const {
  double d;
  uint64_t bits = load_u64(payload.data());
  std::memcpy(&d, &bits, 8);
  return d;
}
int32_t CellRef::i32() const { return static_cast<int32_t>(load_u32(payload.data())); }
Interval CellRef::interval() const {
  return Interval{static_cast<int32_t>(load_u32(payload.data())), static_cast<int32_t>(load_u32(payload.data() + 4)),
                  static_cast<int64_t>(load_u64(payload.data() + 8))};
}

Result<CellRef, SqlError> cell_to_value(uint8_t tag, std::span<const uint8_t> payload) {
  if (tag == 0 || tag > 15) return fail(SqlError::invalid_value("unknown column type tag: " + std::to_string(tag)));
  if (const size_t w = fixed_cell_payload_width(tag); w != 0 && payload.size() != w) {
    return fail(SqlError::invalid_value("invalid fixed-width column length"));
  }
  if (tag == static_cast<uint8_t>(KeyTag::Text) && !utf8_valid(payload)) {
    return fail(SqlError::invalid_value("invalid UTF-8 in column"));
  }
  if (tag == static_cast<uint8_t>(KeyTag::Json) && !utf8_valid(payload)) {
    return fail(SqlError::invalid_value("invalid UTF-8 in JSON column"));
  }
  return CellRef{tag, payload};
}

Result<Value, SqlError> cell_ref_to_value(const CellRef& cell) { return decode_column_value(cell.tag, cell.payload); }

namespace {

// The checked walk to one slot: it names the first malformed part.
Result<RowColumn, SqlError> checked_row_column(std::span<const uint8_t> row, size_t slot) {
  const RowHeader h = DZ_TRY(read_row_header(row));
  if (slot >= h.slot_count) return RowColumn{};
  size_t pos = h.first_cell;
  for (size_t s = 0; s < slot; ++s) {
    if (row_slot_is_null(row, s)) continue;
    pos = DZ_TRY(read_row_cell(row, pos, h.fixed_width)).next;
  }
  if (row_slot_is_null(row, slot)) return RowColumn{RowColumn::State::Null, {}, 0};
  const RowCell c = DZ_TRY(read_row_cell(row, pos, h.fixed_width));
  return RowColumn{RowColumn::State::Cell, DZ_TRY(cell_to_value(c.tag, c.payload)), c.next};
}

// Cell bytes (tag included) of the fixed-width tags in rows that carry the
// fixed-width flag; 0 for a lengthed cell.
constexpr std::array<uint8_t, 256> kFixedCellBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int tag = 0x03; tag <= 0x09; ++tag) t[tag] = static_cast<uint8_t>(1 + fixed_cell_width(static_cast<uint8_t>(tag)));
  return t;
}();

// Steps over the cell at `pos`: false when it runs past the row.
inline bool step_over_cell(const uint8_t* row, size_t len, bool fixed_width, size_t& pos) {
  if (pos >= len) return false;
  const size_t w = fixed_width ? kFixedCellBytes[row[pos]] : 0;
  if (w != 0) {
    if (w > len - pos) return false;
    pos += w;
    return true;
  }
  if (len - pos < 5) return false;
  const size_t n = load_u32(row + pos + 1);
  if (n > len - pos - 5) return false;
  pos += 5 + n;
  return true;
}

// The spot of the cell of `slot` starting at `pos` (NULL by its bit, else
// its tag and payload): false when it runs past the row.
inline bool spot_at(std::span<const uint8_t> row, bool fixed_width, size_t slot, size_t pos, SlotSpot& out) {
  const uint8_t* bytes = row.data();
  if ((bytes[2 + (slot >> 3)] >> (slot & 7)) & 1) {
    out.state = RowColumn::State::Null;
    return true;
  }
  size_t end = pos;
  if (!step_over_cell(bytes, row.size(), fixed_width, end)) return false;
  const size_t payload = pos + (fixed_width && kFixedCellBytes[bytes[pos]] != 0 ? 1 : 5);
  out.state = RowColumn::State::Cell;
  out.tag = bytes[pos];
  out.payload = row.subspan(payload, end - payload);
  out.next = end;
  return true;
}

}  // namespace

bool find_row_slot(std::span<const uint8_t> row, size_t slot, SlotSpot& out) {
  RowHeader h;
  if (!row_header_in_place(row, h)) return false;
  const size_t len = row.size();
  const uint8_t* bytes = row.data();
  const bool fixed_width = h.fixed_width;
  size_t pos = h.first_cell;
  if (slot >= h.slot_count) {
    out.state = RowColumn::State::Missing;
    return true;
  }
  const uint8_t* bitmap = bytes + 2;
  // Most rows hold no NULL before the slot: then every slot has a cell.
  bool nulls_before = (slot & 7) != 0 && (bitmap[slot >> 3] & ((1u << (slot & 7)) - 1)) != 0;
  for (size_t i = 0; i < (slot >> 3) && !nulls_before; ++i) nulls_before = bitmap[i] != 0;
  if (!nulls_before && fixed_width) {
    for (size_t s = 0; s < slot; ++s) {
      if (!step_over_cell(bytes, len, true, pos)) return false;
    }
  } else if (!nulls_before) {
    for (size_t s = 0; s < slot; ++s) {
      if (!step_over_cell(bytes, len, false, pos)) return false;
    }
  } else {
    for (size_t s = 0; s < slot; ++s) {
      if ((bitmap[s >> 3] >> (s & 7)) & 1) continue;
      if (!step_over_cell(bytes, len, fixed_width, pos)) return false;
    }
  }
  return spot_at(row, fixed_width, slot, pos, out);
}

bool row_cell_starts(std::span<const uint8_t> row, std::vector<uint32_t>& out) {
  out.clear();
  const size_t len = row.size();
  RowHeader h;
  if (len > UINT32_MAX || !row_header_in_place(row, h)) return false;
  const uint8_t* bytes = row.data();
  const bool fixed_width = h.fixed_width;
  size_t pos = h.first_cell;
  out.resize(h.slot_count);
  for (size_t s = 0; s < h.slot_count; ++s) {
    out[s] = static_cast<uint32_t>(pos);
    if ((bytes[2 + (s >> 3)] >> (s & 7)) & 1) continue;
    if (!step_over_cell(bytes, len, fixed_width, pos)) {
      out.clear();
      return false;
    }
  }
  return true;
}

bool RowSlotWalk::find(size_t slot, SlotSpot& out) {
  if (!header_ok_) return false;
  if (slot >= count_) {
    out.state = RowColumn::State::Missing;
    return true;
  }
  // Every cell of the row steps over whole: the cell is found from its start.
  if (cell_starts_ != nullptr) return spot_at(row_, fixed_width_, slot, cell_starts_[slot], out);
  if (slot < next_) {
    // Walked over, its cell whole: from its kept start, else walked again.
    if (slot < kLeadingSlots) return spot_at(row_, fixed_width_, slot, starts_[slot], out);
    pos_ = first_cell_;
    next_ = 0;
  }
  const uint8_t* bytes = row_.data();
  const size_t len = row_.size();
  const uint8_t* bitmap = bytes + 2;
  // A failed step leaves the walk before the broken cell: a later find
  // at or past it fails again, one before it is answered as above.
  for (; next_ < slot; ++next_) {
    if (next_ < kLeadingSlots) starts_[next_] = static_cast<uint32_t>(pos_);
    if ((bitmap[next_ >> 3] >> (next_ & 7)) & 1) continue;
    if (!step_over_cell(bytes, len, fixed_width_, pos_)) return false;
  }
  if (!spot_at(row_, fixed_width_, slot, pos_, out)) return false;
  if (slot < kLeadingSlots) starts_[slot] = static_cast<uint32_t>(pos_);
  if (out.state == RowColumn::State::Cell) pos_ = out.next;
  next_ = slot + 1;
  return true;
}

bool walk_plan_cells(const PreparedIndex& plan, RowSlotWalk& walk, std::span<Value> out) {
  SlotSpot spot;
  for (size_t h = 0; h < plan.row_slots.size(); ++h) {
    if (!walk.find(plan.row_slots[h], spot) || spot.state == RowColumn::State::Missing) return false;
    if (spot.state == RowColumn::State::Null) {
      out[plan.row_positions[h]] = Value();
      continue;
    }
    if (decode_fixed_cell(spot.tag, spot.payload, out[plan.row_positions[h]])) continue;
    auto v = decode_column_value(spot.tag, spot.payload);
    if (!v) return false;
    out[plan.row_positions[h]] = std::move(*v);
  }
  return true;
}

Result<RowColumn, SqlError> decode_row_column(std::span<const uint8_t> row, size_t slot) {
  SlotSpot spot;
  if (!find_row_slot(row, slot, spot)) return checked_row_column(row, slot);
  if (spot.state != RowColumn::State::Cell) return RowColumn{spot.state, {}, 0};
  return RowColumn{RowColumn::State::Cell, DZ_TRY(cell_to_value(spot.tag, spot.payload)), spot.next};
}

Result<std::vector<Value>, SqlError> decode_row_columns(std::span<const uint8_t> row,
                                                        std::span<const size_t> sorted_slots) {
  const RowHeader h = DZ_TRY(read_row_header(row));
  std::vector<Value> out(sorted_slots.size());
  size_t pos = h.first_cell;
  size_t want = 0;
  for (size_t s = 0; s < h.slot_count && want < sorted_slots.size(); ++s) {
    if (row_slot_is_null(row, s)) {
      while (want < sorted_slots.size() && sorted_slots[want] == s) ++want;
      continue;
    }
    const RowCell c = DZ_TRY(read_row_cell(row, pos, h.fixed_width));
    pos = c.next;
    if (sorted_slots[want] != s) continue;
    Value v = DZ_TRY(decode_column_value(c.tag, c.payload));
    while (want < sorted_slots.size() && sorted_slots[want] == s) out[want++] = v;
  }
  return out;
}

Result<Row, SqlError> decode_row_with_plan(const PreparedIndex& plan, std::span<const uint8_t> key,
                                           std::span<const uint8_t> row, const EvalSession* session) {
  Row values;
  DZ_CHECK(index_key_values_from_row(plan, key, row, values, session));
  values.resize(plan.column_count);
  return values;
}

Result<void, SqlError> complete_row_from_plan(const PreparedIndex& completion, Row& values,
                                              std::span<const uint8_t> key, std::span<const uint8_t> row,
                                              const EvalSession* session) {
  values.resize(completion.column_count);
  return fill_virtual_generated_columns(completion, key, row, values, session);
}

namespace {
std::vector<size_t> all_positions(const TableSchema& table) {
  std::vector<size_t> p(table.columns.size());
  std::iota(p.begin(), p.end(), size_t{0});
  return p;
}
}  // namespace

RowTemplate::RowTemplate(const TableSchema& table) : columns_(PreparedIndex::make(table, all_positions(table))) {}

RowTemplate::RowTemplate(const TableSchema& table, std::span<const size_t> positions)
    : columns_(PreparedIndex::make(table, positions)) {}

Result<void, SqlError> RowTemplate::decode(std::span<const uint8_t> key, std::span<const uint8_t> row, Row& values,
                                           const EvalSession* session) const {
  return index_key_values_from_row(columns_, key, row, values, session);
}

Result<Row, SqlError> RowTemplate::decode(std::span<const uint8_t> key, std::span<const uint8_t> row,
                                          const EvalSession* session) const {
  return decode_row_with_plan(columns_, key, row, session);
}

Result<Row, SqlError> decode_row(const TableSchema& table, std::span<const uint8_t> key,
                                 std::span<const uint8_t> row, const CancelFlag* cancel) {
  EvalSession session;
  session.cancel = cancel;
  return RowTemplate(table).decode(key, row, &session);
}

}  // namespace dz::sql
