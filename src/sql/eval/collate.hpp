// Which collation governs a comparison, comparisons under it, and the unary
// operators NOT and minus.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::sql {

class ColumnMap;

// The collation of the first COLLATE in a left-to-right walk, or 255.
uint8_t expr_explicit_collation(const Expr& e);
// The implicit collation: column collations through CAST wrappers, or 255.
uint8_t expr_collation(const Expr& e, const ColumnMap* columns);
// Explicit, else implicit (any code 0..3), or 255.
uint8_t expr_comparison_collation(const Expr& e, const ColumnMap* columns);
// 1 (NOCASE), 2 (RTRIM) or 255 for a comparison of the two expressions.
uint8_t comparison_collation(const Expr& left, const Expr& right, const ColumnMap* columns);
// GREATEST, LEAST, MIN, MAX: the first argument's explicit or implicit one.
uint8_t function_argument_collation(std::span<const Expr> args, const ColumnMap* columns);

Result<Value, SqlError> compare_with_collation(const Value& left, BinaryOperator op, const Value& right,
                                               uint8_t collation, const CancelFlag* cancel);
// Equality for membership tests: NULL and FALSE both give false.
Result<bool, SqlError> eval_binary_op_collated(const Value& left, const Value& right, uint8_t collation);

Result<Value, SqlError> eval_negate(UnaryOperator op, const Value& v);

// True for an INTERVAL or an ARRAY holding one at any depth.
bool value_contains_interval(const Value& v);

}  // namespace dz::sql
