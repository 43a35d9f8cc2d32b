// Expressions of table definitions are stored as SQL text and parsed again
// on load. The parser sits in a layer that is plugged in at start-up; the
// catalog only needs text -> Expr.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

using StoredExpressionParser = Result<Expr, SqlError> (*)(std::string_view sql);

// Installs the text-to-Expr routine used for every stored expression.
void install_stored_expression_parser(StoredExpressionParser parser);
// Parses one stored expression text with the installed routine.
Result<Expr, SqlError> parse_stored_expression(std::string_view sql);

// Whether the expression (subqueries included, through all their clauses)
// holds a column reference bound to a position (BoundColumn, InputRef):
// such a tree cannot be re-created from text and is never stored.
bool contains_runtime_bound_column(const Expr& e);

}  // namespace dz::sql
