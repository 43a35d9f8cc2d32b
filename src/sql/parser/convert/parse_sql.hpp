// SQL text to the statement tree: single statements, scripts and stored
// expression texts. A parse reads no catalog or session state: the same text
// always gives the same statement or the same error.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Exactly one statement. `lenient` is false for text from the user and true
// for text the engine stored itself (qualifiers that name nothing in scope
// are then accepted).
Result<Statement, SqlError> parse_sql(std::string_view sql, bool lenient);

// Any number of `;`-separated statements, in text order.
Result<std::vector<Statement>, SqlError> parse_sql_script(std::string_view sql, bool lenient);

// One stored expression text (DEFAULT, CHECK, GENERATED, index keys,
// partial-index predicates); the whole text must be the expression.
Result<Expr, SqlError> parse_expression_sql(std::string_view text);

}  // namespace dz::sql
