// What the planner needs to turn SQL constants into key values and to match
// indexes: planning-time constants, the conversion of a constant to a key
// column's type (which can tighten the comparison), BETWEEN predicates,
// partial-index implication, expression-key matching, and the probe keys of
// inverted scans. Pure functions: none of them reports an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/access/access_path.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// A literal, a `$N`, or an expression of them that gives every row of the
// statement the same value (arithmetic, casts, deterministic calls) and
// names no collation, which would change how a column compares with it.
// Under `PlainBoundsOnly`, literals and `$N` only.
bool expr_is_key_constant(const Expr& e);
// The value of a key constant under this thread's parameters; nothing for
// any other expression or one whose evaluation fails. Under
// `PlainBoundsOnly`: of a literal, a `$N`, or a call or cast of constants.
std::optional<Value> expr_constant_value(const Expr& e);
// Whether a bound the planner would read off `conjunct` (a comparison with a
// column, BETWEEN, IN, = ANY) is an expression of constants whose
// evaluation fails.
bool conjunct_bound_fails(const Expr& conjunct);

// While alive on this thread (and `on`), only literals, `$N`, and calls and
// casts of constants read as bounds: a statement one of whose computed
// bounds fails to evaluate is planned as though no computed bound were
// written, each left to the rows the path reaches, which report the failure.
class PlainBoundsOnly {
 public:
  explicit PlainBoundsOnly(bool on);
  ~PlainBoundsOnly();
  PlainBoundsOnly(const PlainBoundsOnly&) = delete;
  PlainBoundsOnly& operator=(const PlainBoundsOnly&) = delete;

 private:
  bool outer_;
};

struct KeyValue {
  BinaryOperator op = BinaryOperator::Eq;
  Value value;
};
// `v` converted for comparison with a key column of `type` under `op`; the
// operator may tighten (x > 2.5 on an INTEGER key becomes x >= 3).
std::optional<KeyValue> coerce_key_value(const DataType& type, BinaryOperator op, const Value& v);

// Appends (low, column, GtEq) and (high, column, LtEq) for the non-negated
// BETWEEN conjuncts of a column and two constants.
void collect_between_predicates(const Expr& where, const TableSchema& table, std::vector<ColumnPredicate>& out);

bool partial_index_implied(const IndexDef& index, const Expr& where, const std::vector<const Expr*>& conjuncts);

// INTEGER, REAL or TEXT, or nothing.
std::optional<DataType> key_expr_type(const Expr& e);
// Two expressions compare equal as key expressions, commutative operators
// in either operand order.
bool key_expr_shape_eq(const Expr& a, const Expr& b);
bool expr_debug_eq(const Expr& a, const Expr& b);

// The key value for an index whose first key item is an expression.
std::optional<Value> match_expression_key(const TableSchema& table, const IndexDef& index,
                                          const std::vector<const Expr*>& conjuncts);

std::optional<std::vector<std::vector<uint8_t>>> build_inverted_scan_keys(const Value& constant,
                                                                          InvertedIndexKind::Kind kind,
                                                                          uint8_t kind_param);
bool inverted_scan_recheck(InvertedIndexKind::Kind kind, const Value& constant);

// Any `$N` anywhere, subquery bodies included.
bool expr_contains_parameter(const Expr& e);

}  // namespace dz::sql
