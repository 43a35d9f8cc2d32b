// Expressions of table definitions are stored as SQL text and parsed again
// on load (parse_expression_sql); a tree holding position-bound column
// references cannot be re-created from text and is never stored.
#pragma once

#include <functional>

#include "sql/parser/statement.hpp"

namespace dz::sql {

using ExprPredicate = std::function<bool(const Expr&)>;

// The first node (depth first, operands before siblings, subquery clauses
// included) that `match` accepts, or null.
const Expr* find_expr_node(const Expr& root, const ExprPredicate& match);

// Whether the expression (subqueries included, through all their clauses)
// holds a column reference bound to a position (BoundColumn, InputRef):
// such a tree cannot be re-created from text and is never stored.
bool contains_runtime_bound_column(const Expr& e);

}  // namespace dz::sql
