// Tests over the statement tree that the conversion applies and the planner
// and executors reuse: subqueries, aggregates, forbidden constructs of
// stored expressions, volatile calls, session-time-zone-dependent JSON paths
// and the static type of an expression. Every walk visits nested queries in
// full, in one fixed order (which decides which finding is reported).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Aggregates by name (upper case, compared exactly) and argument count.
bool is_aggregate_function_name(std::string_view upper_name, size_t arg_count);
// COUNT(*), an aggregate call or (when asked) a window function, outside
// subqueries.
bool expr_contains_aggregate(const Expr& e, bool count_window_functions);

// IN, EXISTS, scalar and quantified subqueries anywhere below.
bool expr_contains_subquery(const Expr& e);
bool select_contains_subquery(const SelectStmt& s);
bool query_body_contains_subquery(const SelectBody& b);
bool statement_contains_subquery(const Statement& s);

// The first construct a partial-index predicate may not hold, in visiting
// order ("cross-table references", "aggregates", "non-deterministic
// functions", "subqueries", "bound parameters", "window functions"), or
// empty. Index keys pass `qualified_columns_allowed`.
std::string find_forbidden_construct(const Expr& e, bool qualified_columns_allowed = false);
std::string find_forbidden_construct_in_select(const SelectStmt& s);
std::string find_forbidden_construct_in_query_body(const SelectBody& b);
std::string find_forbidden_construct_in_statement(const Statement& s);

struct Nondeterminism {
  enum class Kind : uint8_t { None, TimeZoneJsonPath, VolatileCall } kind = Kind::None;
  std::string function;  // VolatileCall: the name as the tree stores it
};
Nondeterminism find_nondeterministic_call(const Expr& e);
Nondeterminism find_nondeterministic_call_in_select(const SelectStmt& s);
Nondeterminism find_nondeterministic_call_in_query_body(const SelectBody& b);
Nondeterminism find_nondeterministic_call_in_statement(const Statement& s);

// Refuses a volatile call or a session-time-zone-dependent JSON path in the
// named context ("index expression", "GENERATED expression", "RETURNING").
Result<void, SqlError> check_deterministic_expr(const Expr& e, std::string_view context);

// The static type of an expression, when it can be told without evaluating.
std::optional<DataType> infer_expr_type(const Expr& e);
// Whether a JSON path argument (none, a non-constant, an unparsable or a
// time-zone-dependent path) makes the call depend on the session time zone.
bool jsonpath_arg_needs_timezone(const Expr* arg);
bool jsonpath_call_needs_timezone(std::string_view upper_name, const std::vector<Expr>& args);

}  // namespace dz::sql
