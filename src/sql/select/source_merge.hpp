// Views, derived tables and WITH items merged into the statement that reads
// them, before any road is chosen: a source that only filters, narrows or
// joins stored rows (no aggregate, DISTINCT, window, ORDER BY, LIMIT, set
// operation, subquery or volatile call inside) gives the outer statement its
// FROM items and its WHERE, and the outer references to its columns become
// the expressions behind them. The outer key bounds then reach the stored
// tables through the ordinary access paths, and EXPLAIN shows the road of
// the merged statement. Beside the outer statement's subqueries a source
// merges only where each subquery keeps its meaning. Anything whose meaning
// could change (a source under
// the nullable side of an outer join, a name the merge could capture, a
// column the source does not expose) stays as written.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql {

// Whether a FROM name (folded) means a named result in scope, a WITH item,
// rather than a view or a stored table.
using NamedResultTest = std::function<bool(std::string_view folded)>;

// The statement with its mergeable views and derived tables merged in, over
// and over until none is left; nothing when none merges. Each view merges
// once: a view met again (one read twice, or a cycle) leaves the statement
// as written.
std::optional<SelectStmt> merge_from_sources(const Schema& schema, const NamedResultTest& named,
                                             const SelectStmt& stmt);

// The query with every WITH item that its main SELECT reads once, and
// nothing else reads, merged into that SELECT and dropped from the list
// (until none is left that can be); nothing when none is. `named` tells the enclosing named results.
std::optional<SelectQuery> merge_single_use_ctes(const Schema& schema, const NamedResultTest& named,
                                                 const SelectQuery& query);

// The query with the conditions of its main SELECT tested inside a WITH
// item that SELECT names once in its FROM list, where the item's rows are
// never NULL-extended, and nothing else reads (`item_reader`,
// `source_with_outer_conditions`); nothing when none is.
std::optional<SelectQuery> push_into_single_read_cte(const Schema& schema, const NamedResultTest& named,
                                                     const SelectQuery& query);

}  // namespace dz::sql
