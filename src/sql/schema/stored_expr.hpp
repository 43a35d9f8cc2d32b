// Expressions of table definitions are stored as SQL text and parsed again
// on load (parse_expression_sql); a tree holding position-bound column
// references cannot be re-created from text and is never stored.
#pragma once

#include "sql/parser/statement.hpp"

namespace dz::sql {

// Whether the expression (subqueries included, through all their clauses)
// holds a column reference bound to a position (BoundColumn, InputRef):
// such a tree cannot be re-created from text and is never stored.
bool contains_runtime_bound_column(const Expr& e);

}  // namespace dz::sql
