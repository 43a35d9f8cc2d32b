// Whether the subqueries of a SELECT stand apart from its FROM list: none
// reads a row of the statement's FROM items, so that a merge which changes
// that list (a view's tables in place of the view) leaves what every
// subquery answers as it was.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/select/source_merge.hpp"

namespace dz::sql {

// The columns one FROM item shows, given where the catalog cannot tell
// them (a view about to merge).
struct ShownItem {
  size_t at = 0;  // 0 the FROM item, k the k-th join
  std::span<const std::string> columns;
};

// Whether a FROM name of `stmt` other than the shown item's, or one inside
// its subqueries and derived tables, is one `named` answers for (the shown
// item may be one: its columns are given).
bool names_a_result(const NamedResultTest& named, const SelectStmt& stmt, const ShownItem* shown);

// True when no subquery of `stmt` reads a column of its FROM items, `shown`
// standing for one item's columns (that item may be a named result). False
// too where that cannot be told without the named results in scope: any
// other FROM name in the statement or its subqueries that a named result
// would take, an item whose columns are not known, a subquery the walk
// refuses.
bool subqueries_stand_alone(const Schema& schema, const NamedResultTest& named, const SelectStmt& stmt,
                            const ShownItem* shown);

// True when the subqueries of `stmt`, a SELECT over one FROM item, read no
// column of its row but those named in `shown` (folded); false too where
// that cannot be told, as above.
bool subqueries_read_only(const Schema& schema, const NamedResultTest& named, const SelectStmt& stmt,
                          std::span<const std::string> shown);

}  // namespace dz::sql
