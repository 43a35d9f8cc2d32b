// How EXPLAIN names the subqueries of a SELECT over stored tables: one line
// per IN, EXISTS or scalar subquery of its WHERE, HAVING and SELECT list,
// in that order and left to right, "SUBQUERY" or, for a correlated one that
// a single keyed read of its source answers for every outer row,
// "SUBQUERY KEYED (u.k = t.id, ...)" with its key equalities. Nothing is
// read but the catalog (a view's text).
#pragma once

#include <string>
#include <vector>

#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql {

// `cte_names`: the WITH names in scope, whose columns EXPLAIN does not know;
// a subquery over one of them is never shown keyed.
std::vector<std::string> explain_subquery_lines(const Schema& schema, const std::vector<std::string>& cte_names,
                                                const SelectStmt& select);

}  // namespace dz::sql
