// The highest placeholder number `$N` a statement names (0 without any):
// the number of parameters each run of it must be given.
#pragma once

#include <cstdint>

#include "sql/parser/statement.hpp"

namespace dz::sql {

// Its subqueries, CTEs, set operations and RETURNING lists included.
uint64_t highest_parameter(const SelectStmt& s);
// The same, looking through EXPLAIN.
uint64_t highest_parameter(const Statement& s);

}  // namespace dz::sql
