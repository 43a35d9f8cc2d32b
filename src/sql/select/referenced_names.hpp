// The column names a statement reads anywhere, subqueries and derived tables
// included, folded and without qualifiers: an over-approximation that tells
// which columns of a joined table can stay undecoded.
#pragma once

#include <string>
#include <unordered_set>

#include "sql/parser/statement.hpp"

namespace dz::sql {

// False when the statement holds a part whose reads cannot be told (a DML
// body); then every column counts as read.
bool collect_referenced_names(const SelectStmt& stmt, std::unordered_set<std::string>& names);

}  // namespace dz::sql
