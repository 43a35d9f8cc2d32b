// The query an EXISTS needs: whether its SELECT gives a row, which the
// first row it makes answers. Reading stops there (LIMIT 1), so the rows
// after it are never read, nor are their conditions tested.
#pragma once

#include <optional>

#include "sql/parser/statement.hpp"

namespace dz::sql {

// `s` with LIMIT 1, where that leaves which row comes first and whether
// one comes as they were: no aggregate, window, GROUP BY or HAVING (they
// read every row before the first one is made), no ORDER BY (it chooses
// which row is first, and computes its keys on every row), no LIMIT or
// OFFSET of its own, and no volatile call (stopping early would call it
// fewer times). Nothing otherwise: the query runs as written.
std::optional<SelectStmt> first_row_query(const SelectStmt& s);

}  // namespace dz::sql
