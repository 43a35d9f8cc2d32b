// Test helpers: a fully parenthesised rendering of expression trees, which
// shows the grouping the parser chose, and the binding rules a tree must
// follow to print without parentheses of its own.
#pragma once

#include <string>

#include "sql/parser/parser.hpp"

namespace dz::sql::parser::testing {

// Every operator application in parentheses; written parentheses (Nested)
// are dropped, so two texts that group alike render alike.
std::string grouped(const Node* n);

// The parsed expression of `sql`, rendered by `grouped`, or "error: ...".
std::string grouped_sql(std::string_view sql, Dialect dialect = Dialect::Vantrel);

// Wraps, in place, every child that would not parse back in its position
// without parentheses in a Nested node made in `arena`.
void add_needed_parentheses(Node* n, Arena& arena);

// Removes, in place, every Nested node below `n` (not `n` itself).
void strip_parentheses(Node* n);

}  // namespace dz::sql::parser::testing
