// What an UPDATE on the encoded rows of a plain table reads and writes: one
// plan per SET item (its column and physical slot), the other stored
// columns the SET and generation expressions read, and the stored generated
// columns to compute again. A row is changed by patching its cells: in
// place when a cell keeps its size, else in a copy of the row; page-resident
// bytes are never resized.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/session.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct AssignmentPlan {
  const Expr* expr = nullptr;
  size_t column = 0;
  size_t slot = 0;
};

// A stored column read from the row's bytes: its index and physical slot.
struct ColumnLoad {
  size_t column = 0;
  size_t slot = 0;
};

struct EncodedRowPlan {
  std::vector<AssignmentPlan> assignments;  // SET order
  std::vector<ColumnLoad> loads;            // neither key nor SET columns
  std::vector<ColumnLoad> generated;        // STORED generated columns, column order
  bool has_generated = false;               // any generated column, STORED or VIRTUAL
};

// The plan of a SET list. ColumnNotFound for a name that is no stored
// column, CannotUpdateGeneratedColumn for a generated one; none (the
// statement takes the general path) when a SET item names a key column or an
// expression reads what the bytes cannot answer (a VIRTUAL column, a name
// that is not a column of the table, a subquery).
Result<std::optional<EncodedRowPlan>, SqlError> plan_encoded_row_update(
    const TableSchema& table, std::span<const std::pair<std::string, Expr>> assignments);

// The bytes of one row being changed: page-resident (`owned` null: changes
// must keep every cell's size) or an owned copy that may be rewritten.
struct RowBytes {
  std::span<uint8_t> bytes;
  std::vector<uint8_t>* owned = nullptr;
};

// Fills `working` (one value per column, all NULL on entry) with the key
// columns from `key` and the SET and loaded columns from `row`.
Result<void, SqlError> load_encoded_row(const EncodedRowPlan& plan, const TableSchema& table,
                                        std::span<const uint8_t> key, std::span<const uint8_t> row, Row& working);

// Evaluates the SET list over `working` (every item sees the old row),
// computes the generated columns, checks NOT NULL of the written columns in
// column order, and patches their cells into `row`. `spare` is the second
// buffer that a rewritten copy of an owned row swaps with. A NOT NULL
// violation leaves the row alone and is kept in `not_null` (the first one
// only): as on the general path, the statement's evaluation errors of later
// rows come before it.
// Requires: `session` reads `working` (`row_session`), so that a loop over
// many rows can install it once (`EvalSessionScope`) instead of setting up
// the zone and today's date again for every row.
Result<void, SqlError> apply_encoded_row_update(const EncodedRowPlan& plan, const TableSchema& table, Row& working,
                                                RowBytes& row, std::vector<uint8_t>& spare,
                                                const EvalSession& session, std::optional<SqlError>& not_null);

// `base` with the table's columns and `working` as the row the SET list reads.
EvalSession row_session(const EvalSession& base, const TableSchema& table, const Row& working);

}  // namespace dz::sql
