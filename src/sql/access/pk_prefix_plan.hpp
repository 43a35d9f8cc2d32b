// The planner's key-prefix rule: equalities on the leading columns of a
// composite primary key (a literal or `$N` of the column's own type, each
// column's first such equality) read the stretch of the table's tree under
// their encoded values.
#pragma once

#include <optional>
#include <vector>

#include "sql/access/access_path.hpp"

namespace dz::sql {

// Nothing when no leading column is fixed so, or when every one is (a key
// lookup's case). `predicates` are the conjuncts' own, index for index.
std::optional<path::PkPrefix> plan_pk_prefix(const TableSchema& table, const std::vector<const Expr*>& conjuncts,
                                             const std::vector<std::optional<ColumnPredicate>>& predicates);

}  // namespace dz::sql
