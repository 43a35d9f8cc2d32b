// LEFT joins whose NULL-extended rows the WHERE drops, made INNER. A WHERE
// conjunct that cannot be true when every column of a LEFT join's table is
// NULL (a comparison, BETWEEN, IN list or subquery, LIKE or IS NOT NULL of
// one of that table's columns) keeps none of the rows the
// join NULL-extends: the join then yields the rows an INNER join yields,
// in the same order, and the ordinary join planning may start from that
// table by its keys.
//
// Only where every join is INNER, CROSS or LEFT and no WHERE conjunct can
// fail on a NULL-extended row (each cannot fail, or is a LIKE of the
// table's column, which answers NULL there): the rows the change removes
// met no condition that could fail, and the others meet the same ones.
#pragma once

#include <optional>
#include <span>

#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"

namespace dz::sql {

// `combined` and `starts`: every FROM item's columns ("qualifier.column")
// and where each item's begin, in FROM order. None when no LEFT join
// changes.
std::optional<SelectStmt> null_rejected_left_joins(const SelectStmt& s, std::span<const ColumnDef> combined,
                                                   std::span<const size_t> starts);

}  // namespace dz::sql
