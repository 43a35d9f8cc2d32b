// Reading stored rows the way scans need them: one cell by slot without
// decoding the others, a sorted set of slots, the columns of a decode plan
// laid out at table positions, the completion of a partly decoded row, and
// whole table rows. Borrowed cells point into the row bytes and live no
// longer than them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/le.hpp"
#include "base/result.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// One non-NULL stored cell, checked (fixed widths, UTF-8 of TEXT and JSON,
// known tag) but not decoded: `tag` is the cell type (a KeyTag), `payload`
// its bytes.
struct CellRef {
  uint8_t tag = 0;
  std::span<const uint8_t> payload;

  ValueKind kind() const { return *value_kind_of_tag(tag); }
  int64_t i64() const;   // INTEGER, TIME, TIMESTAMP
  double f64() const;    // REAL
  int32_t i32() const;   // DATE
  Interval interval() const;
};

// Payload width of the fixed-width cell types (0 for the lengthed ones).
size_t fixed_cell_payload_width(uint8_t tag);

Result<CellRef, SqlError> cell_to_value(uint8_t tag, std::span<const uint8_t> payload);
// An owned value (ARRAY and VECTOR decoded, their errors returned).
Result<Value, SqlError> cell_ref_to_value(const CellRef& cell);

struct RowColumn {
  enum class State : uint8_t { Cell, Null, Missing };
  State state = State::Missing;  // Missing: the row predates the column
  CellRef cell;                  // Cell
  size_t next = 0;               // Cell: position after it
};

Result<RowColumn, SqlError> decode_row_column(std::span<const uint8_t> row, size_t slot);

// Where one slot's cell lies, found in one pass over the NULL bits and the
// cell headers before it, the cell itself unchecked: its tag and payload
// bytes. False when the row breaks before the cell ends; the checked reads
// then name the fault.
struct SlotSpot {
  RowColumn::State state = RowColumn::State::Missing;
  uint8_t tag = 0;
  std::span<const uint8_t> payload;
  size_t next = 0;
};
bool find_row_slot(std::span<const uint8_t> row, size_t slot, SlotSpot& out);

// The start of every slot's cell of a row (where a NULL slot's cell would
// begin), one per slot, from one walk over the whole row; false when the row
// breaks anywhere, leaving `out` empty. A row read many times keeps them so
// that each read finds any cell without a walk.
bool row_cell_starts(std::span<const uint8_t> row, std::vector<uint32_t>& out);

// Several slots of one row found as find_row_slot finds each, in one
// forward walk: each find goes on from the furthest cell reached, and the
// start of every cell walked over among the first kLeadingSlots is kept,
// so a slot behind the walk is answered without a step; one past those
// starts the walk again. A walk given the row's `row_cell_starts` answers
// every slot from its start, with the same answers.
class RowSlotWalk {
 public:
  // Inline: a scan makes one walk per row.
  explicit RowSlotWalk(std::span<const uint8_t> row) : row_(row) {
    RowHeader h;
    if (!row_header_in_place(row, h)) return;
    count_ = h.slot_count;
    fixed_width_ = h.fixed_width;
    first_cell_ = h.first_cell;
    header_ok_ = true;
    pos_ = first_cell_;
  }
  // `cell_starts`: the row's row_cell_starts, or empty (the walk then walks).
  RowSlotWalk(std::span<const uint8_t> row, std::span<const uint32_t> cell_starts) : RowSlotWalk(row) {
    if (header_ok_ && cell_starts.size() == count_ && count_ != 0) cell_starts_ = cell_starts.data();
  }
  bool find(size_t slot, SlotSpot& out);
  std::span<const uint8_t> row() const { return row_; }

 private:
  static constexpr size_t kLeadingSlots = 32;

  std::span<const uint8_t> row_;
  size_t count_ = 0;
  size_t first_cell_ = 0;
  size_t pos_ = 0;   // where the cell of slot `next_` begins
  size_t next_ = 0;  // every slot before it is walked
  bool fixed_width_ = false;
  bool header_ok_ = false;
  const uint32_t* cell_starts_ = nullptr;  // one per slot, when given
  // Read only below min(next_, kLeadingSlots).
  std::array<uint32_t, kLeadingSlots> starts_;
};

// The plan's row cells read through `walk` into `out` (as wide as the
// table); false when a cell is missing from the row (a column the row
// predates) or does not decode as it lies, which the checked decode of the
// plan then answers.
bool walk_plan_cells(const PreparedIndex& plan, RowSlotWalk& walk, std::span<Value> out);
// One value per requested slot (ascending), NULL for slots the row lacks.
Result<std::vector<Value>, SqlError> decode_row_columns(std::span<const uint8_t> row,
                                                        std::span<const size_t> sorted_slots);

// The plan's columns decoded into a row as wide as the table; the other
// positions are NULL.
Result<Row, SqlError> decode_row_with_plan(const PreparedIndex& plan, std::span<const uint8_t> key,
                                           std::span<const uint8_t> row, const EvalSession* session);
// Fills in `values` (as wide as the table) the columns of `completion`.
Result<void, SqlError> complete_row_from_plan(const PreparedIndex& completion, Row& values,
                                              std::span<const uint8_t> key, std::span<const uint8_t> row,
                                              const EvalSession* session);

// The decode layout of table rows: every column in table order (or the
// chosen ones), key columns from the key, cells of dropped columns stepped
// over, DEFAULTs for cells old rows lack, VIRTUAL columns computed in column
// order.
class RowTemplate {
 public:
  explicit RowTemplate(const TableSchema& table);
  // Rows as wide as the table holding only the columns at `positions` (in
  // any order, repeats allowed), the others NULL: for a reader that knows
  // every column it reads, so that a row's other cells are never decoded.
  RowTemplate(const TableSchema& table, std::span<const size_t> positions);
  // Decodes into `values`, reused in place when it already holds one value
  // per column (a scan decodes every row into the same array); after an
  // error it holds a partial row.
  Result<void, SqlError> decode(std::span<const uint8_t> key, std::span<const uint8_t> row, Row& values,
                                const EvalSession* session) const;
  Result<Row, SqlError> decode(std::span<const uint8_t> key, std::span<const uint8_t> row,
                               const EvalSession* session) const;

 private:
  PreparedIndex columns_;
};

// One whole row (builds the template; scans keep a RowTemplate).
Result<Row, SqlError> decode_row(const TableSchema& table, std::span<const uint8_t> key,
                                 std::span<const uint8_t> row, const CancelFlag* cancel);

}  // namespace dz::sql
