// The WHERE conjuncts that read no row (`$1 > 0`, `$1 IS NOT NULL`,
// `CAST($2 AS INTEGER) < 10`) are settled once, before a road is chosen, so
// that the conjuncts which bound the read choose it:
//
//   SELECT max(id) FROM t WHERE $1 > 0      with $1 = 5
//   SELECT max(id) FROM t                   read from the key's end
//
// A conjunct is taken out only when
//   1. it holds no column, subquery, aggregate, window, volatile or
//      time-zone-dependent call (it has one value for every row);
//   2. it evaluates, under this run's parameters, to TRUE.
// A conjunct that is FALSE or NULL, or whose evaluation fails, stays where
// it is written and is tested on each row read, where its failure belongs:
// a read of no row does not fail, on every road alike.
#pragma once

#include <optional>

#include "sql/parser/statement.hpp"

namespace dz::sql {

// `stmt` without those conjuncts; nothing when no conjunct is taken out.
std::optional<SelectStmt> without_holding_constant_conjuncts(const SelectStmt& stmt);

}  // namespace dz::sql
