#include "sql/schema/stored_eval.hpp"

#include "sql/schema/column_values.hpp"

namespace dz::sql {

const ColumnMap& empty_column_map() {
  static const ColumnMap empty;
  return empty;
}

Result<Value, SqlError> eval_stored_expr(const Expr& e, const ColumnMap& columns, std::span<const Value> row,
                                         const EvalSession* session) {
  EvalSession s = session != nullptr ? *session : EvalSession{};
  s.columns = &columns;
  s.row = row;
  return eval_expr_with_session(e, EvalContext{s});
}

Result<Value, SqlError> eval_const_expr(const Expr& e, const EvalSession* session) {
  return eval_stored_expr(e, empty_column_map(), {}, session);
}

Result<Value, SqlError> eval_column_value(const Expr& default_expr, const DataType& type, bool nullable,
                                          std::string_view column_name, bool strict, const EvalSession* session) {
  Value v = DZ_TRY(eval_const_expr(default_expr, session));
  v = DZ_TRY(coerce_to_column_type(std::move(v), type, strict));
  const CancelFlag* cancel = session_cancel(session);
  if (cancel != nullptr && cancel->is_cancelled()) return fail(SqlError::interrupted());
  if (v.is_null() && !nullable) return fail(SqlError::not_null_violation(std::string(column_name)));
  return v;
}

Result<Value, SqlError> eval_generated_column(const ColumnExprShape& shape, const Expr& e, std::span<const Value> row,
                                              const ColumnMap& columns, const EvalSession* session) {
  if (auto shaped = compute_column_shape(shape, row)) return std::move(*shaped);
  return eval_stored_expr(e, columns, row, session);
}

}  // namespace dz::sql
