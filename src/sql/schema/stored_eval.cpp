#include "sql/schema/stored_eval.hpp"

#include <atomic>

#include "sql/schema/column_values.hpp"

namespace dz::sql {

namespace {
std::atomic<StoredExprEvalFn> g_eval{nullptr};
}  // namespace

void install_stored_expr_eval(StoredExprEvalFn fn) { g_eval.store(fn); }

Result<Value, SqlError> InstalledExprEvaluator::evaluate(const Expr& e, std::span<const EvalColumn> columns,
                                                         std::span<const Value> row) const {
  StoredExprEvalFn fn = g_eval.load();
  if (fn == nullptr) return fail(SqlError::unsupported("stored expressions cannot be evaluated here"));
  return fn(e, columns, row, cancel_);
}

std::vector<EvalColumn> eval_columns_of(const TableSchema& table) {
  std::vector<EvalColumn> out;
  out.reserve(table.columns.size());
  for (const ColumnDef& c : table.columns) out.push_back(EvalColumn{c.name, c.collation});
  return out;
}

Result<Value, SqlError> eval_column_value(const Expr& default_expr, const DataType& type, bool nullable,
                                          std::string_view column_name, bool strict,
                                          const StoredExprEvaluator& eval) {
  Value v = DZ_TRY(eval.evaluate(default_expr, {}, {}));
  v = DZ_TRY(coerce_to_column_type(std::move(v), type, strict));
  const CancelFlag* cancel = eval.cancel_flag();
  if (cancel != nullptr && cancel->is_cancelled()) return fail(SqlError::interrupted());
  if (v.is_null() && !nullable) return fail(SqlError::not_null_violation(std::string(column_name)));
  return v;
}

}  // namespace dz::sql
