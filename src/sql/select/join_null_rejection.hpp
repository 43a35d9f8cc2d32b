// LEFT joins whose NULL-extended rows the WHERE drops, made INNER: the join
// then yields the rows an INNER join yields, in the same order, and the
// ordinary join planning may start from that table by its keys.
//
//   SELECT t.id FROM t LEFT JOIN u ON u.t_id = t.id WHERE u.id = $1
//   -> SELECT t.id FROM t JOIN u ON u.t_id = t.id WHERE u.id = $1
//
// A LEFT join stays LEFT when:
//   1. the statement has no WHERE, or has a RIGHT or FULL join;
//   2. no WHERE conjunct rejects its NULL-extended rows: a comparison,
//      BETWEEN, non-empty IN list, IN over a subquery's values (not a NOT
//      IN that an empty set or a NULL makes true), LIKE, IS NOT NULL or
//      NOT (x IS NULL) of one of that table's columns (not IS NULL,
//      COALESCE, an OR with another table or IS DISTINCT FROM);
//   3. some WHERE conjunct could fail on a NULL-extended row: each must
//      be one that cannot fail, or a LIKE of the table's column with a
//      pattern and escape that are read, not computed (it answers NULL
//      there before the pattern is looked at).
// Under these the rows the change removes met no condition that could
// fail, and the others meet the same ones.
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
