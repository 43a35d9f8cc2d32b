// The WHERE's equalities of a join of stored tables, put where the join's
// keyed reads can use them. An equality between a column of a CROSS
// (comma) join's table and one of an earlier table becomes that join's ON
// condition, so that the join pairs rows by key instead of forming the
// whole product; and a constant equated with one INTEGER column reaches
// every INTEGER column equated with it: it is stated once, on the earliest
// FROM item's.
//
//   SELECT … FROM t, e WHERE t.id = e.src AND e.src = $1
//   -> SELECT … FROM t JOIN e ON t.id = e.src WHERE t.id = $1
//
// The statement stays as written when:
//   1. it has no join or no WHERE;
//   2. a join is RIGHT or FULL (the rows then depend on where an equality
//      is tested);
//   3. no equality moves and no constant is carried.
// Only INTEGER columns carry a constant: two equal integers compare alike
// with any constant, which values of other kinds (1 and 1.0, collated
// texts) need not. Conditions that can fail stay where they are written and
// are tested only on the rows that pass the equalities, as a keyed read
// meets them.
#pragma once

#include <optional>
#include <span>

#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"

namespace dz::sql {

// `combined`: every FROM item's columns, "qualifier.column", in FROM order;
// `starts`: where each item's columns begin in it (the FROM table's at 0).
// The statement in its keyed form; none when it has none or the statement
// does not qualify.
std::optional<SelectStmt> keyed_join_form(const SelectStmt& s, std::span<const ColumnDef> combined,
                                          std::span<const size_t> starts);

}  // namespace dz::sql
