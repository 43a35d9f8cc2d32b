// Evaluation of stored expressions (DEFAULTs, generated columns, expression
// keys, partial-index predicates) while rows are decoded, written or indexed.
// `session` is the statement's optional evaluation context (time zone,
// parameters, cancel flag); the row and its column names are set here.
#pragma once

#include <span>
#include <string_view>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/session.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// The map of a row source without columns, shared by every row-independent
// evaluation.
const ColumnMap& empty_column_map();

inline const CancelFlag* session_cancel(const EvalSession* session) {
  return session != nullptr ? session->cancel : nullptr;
}

// `e` against `row`, whose names `columns` resolves.
Result<Value, SqlError> eval_stored_expr(const Expr& e, const ColumnMap& columns, std::span<const Value> row,
                                         const EvalSession* session);

// `e` without a row: DEFAULTs, LIMIT and OFFSET, frame offsets, constants.
Result<Value, SqlError> eval_const_expr(const Expr& e, const EvalSession* session);

// A column's DEFAULT converted to the column's type; NULL for a NOT NULL
// column is NotNullViolation.
Result<Value, SqlError> eval_column_value(const Expr& default_expr, const DataType& type, bool nullable,
                                          std::string_view column_name, bool strict, const EvalSession* session);

// A generated column's value: the shape's arithmetic over INTEGER operands,
// else the evaluated expression. The caller converts it and checks NOT NULL.
Result<Value, SqlError> eval_generated_column(const ColumnExprShape& shape, const Expr& e, std::span<const Value> row,
                                              const ColumnMap& columns, const EvalSession* session);

}  // namespace dz::sql
