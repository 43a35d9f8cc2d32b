// Completing and checking one proposed row of an INSERT: the values given
// for the target columns are converted to the column types, the other
// columns take their DEFAULT, generated columns are computed, and the NOT
// NULL and CHECK constraints are tested over the full row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// One expression of a VALUES row; its subqueries are answered once through
// the write transaction.
Result<Value, SqlError> eval_proposed_value(const WriteContext& ctx, const EvalSession& session, const Expr& e);

// The target columns of an INSERT by position: `slot_of[c]` is the index of
// column c in each proposed row, or none.
struct InsertTargets {
  std::vector<uint16_t> columns;
  std::vector<std::optional<size_t>> slot_of;
  bool listed = false;  // the statement named its columns
};

Result<InsertTargets, SqlError> resolve_insert_targets(const TableSchema& table, std::span<const std::string> names);

// A proposed row's width against the target list.
Result<void, SqlError> check_row_width(const InsertTargets& targets, size_t width);

// The full row of the proposed values: converted values, DEFAULTs, then
// STORED and VIRTUAL generated columns. The key of an INTEGER row-id
// column that is left NULL is filled in by the caller. The proposed values
// are taken: a row that fills every column in order becomes the full row.
Result<std::vector<Value>, SqlError> complete_insert_row(const TableSchema& table, const InsertTargets& targets,
                                                         std::vector<Value>&& proposed, const EvalSession& session);

// Recomputes the generated columns of a full row after some columns changed.
Result<void, SqlError> compute_generated_columns(const TableSchema& table, std::vector<Value>& row,
                                                 const EvalSession& session);

// NOT NULL of every column (key columns included) and every CHECK.
Result<void, SqlError> check_row_constraints(const TableSchema& table, std::span<const Value> row,
                                             const EvalSession& session);

// The single INTEGER primary-key column whose omitted or NULL value takes
// the next row id, if the table has one.
std::optional<uint16_t> integer_row_id_column(const TableSchema& table);

}  // namespace dz::sql
