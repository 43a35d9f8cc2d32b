// Binary operators on evaluated values: arithmetic, comparisons,
// three-valued AND/OR, concatenation, date/time arithmetic, and the JSON,
// text-search and vector operators handed on to their subsystems.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::sql {

Result<Value, SqlError> eval_binary_op(const Value& left, BinaryOperator op, const Value& right,
                                       const CancelFlag* cancel);

// The equality of hash sets and keys: NULL equals NULL, NaN equals NaN,
// INTEGER equals REAL numerically, INTERVALs field by field, other mixed
// kinds unequal.
bool value_eq(const Value& a, const Value& b);

// The truth of an AND/OR operand: nothing for NULL.
Result<std::optional<bool>, SqlError> truth_value(const Value& v);

// Codes 14 to 27.
Result<Value, SqlError> json_binary_op(const Value& left, BinaryOperator op, const Value& right,
                                       const CancelFlag* cancel);
// Metric 0 Euclidean, 1 negative inner product, 2 cosine distance.
Result<Value, SqlError> sql_vector_distance(const Value& left, const Value& right, int metric);

// The text a value contributes to `||` and CONCAT.
Result<std::string, SqlError> render_value_text(const Value& v, const CancelFlag* cancel);

bool is_comparison(BinaryOperator op);

// Whether comparison `op` holds between two values in order `o` (false for
// an operator that is not a comparison).
bool comparison_holds(BinaryOperator op, Ordering o);

}  // namespace dz::sql
