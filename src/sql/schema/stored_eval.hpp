// Evaluation of stored expressions (DEFAULTs, generated columns, expression
// keys, partial-index predicates) while rows are decoded or indexed. The
// expression evaluator lives in a layer above the catalog; a statement hands
// its evaluation context in through this interface.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// The name binding of a row: column names with their collations.
struct EvalColumn {
  std::string name;
  Collation collation = Collation::Binary;
};
std::vector<EvalColumn> eval_columns_of(const TableSchema& table);

class StoredExprEvaluator {
 public:
  virtual ~StoredExprEvaluator() = default;
  // Evaluates `e` against `row`, whose columns `columns` names; both empty
  // for a constant expression.
  virtual Result<Value, SqlError> evaluate(const Expr& e, std::span<const EvalColumn> columns,
                                           std::span<const Value> row) const = 0;
  // The statement's cancel flag, or null.
  virtual const CancelFlag* cancel_flag() const = 0;
};

// The evaluator layer installs a context-free evaluation routine at start-up
// for work that runs outside a statement's own context (the constraint
// indexes built while the catalog loads).
using StoredExprEvalFn = Result<Value, SqlError> (*)(const Expr& e, std::span<const EvalColumn> columns,
                                                     std::span<const Value> row, const CancelFlag* cancel);
void install_stored_expr_eval(StoredExprEvalFn fn);

// An evaluator over the installed routine and a cancel flag.
class InstalledExprEvaluator final : public StoredExprEvaluator {
 public:
  explicit InstalledExprEvaluator(const CancelFlag* cancel) : cancel_(cancel) {}
  Result<Value, SqlError> evaluate(const Expr& e, std::span<const EvalColumn> columns,
                                   std::span<const Value> row) const override;
  const CancelFlag* cancel_flag() const override { return cancel_; }

 private:
  const CancelFlag* cancel_;
};

// A column's DEFAULT converted to the column's type; NULL for a NOT NULL
// column is NotNullViolation.
Result<Value, SqlError> eval_column_value(const Expr& default_expr, const DataType& type, bool nullable,
                                          std::string_view column_name, bool strict,
                                          const StoredExprEvaluator& eval);

}  // namespace dz::sql
