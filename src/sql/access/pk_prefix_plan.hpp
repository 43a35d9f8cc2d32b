// The planner's key-prefix rule: equalities on the leading columns of a
// composite primary key (a literal or `$N` of the column's own type, each
// column's first such equality), and comparisons or BETWEENs of constants
// with the key column after them, read the stretch of the table's tree
// under their encoded values within the range.
#pragma once

#include <optional>
#include <vector>

#include "sql/access/access_path.hpp"

namespace dz::sql {

// Nothing when neither a leading column is fixed so nor the first one
// ranged over, or when every one is fixed (a key lookup's case).
// `predicates` are the conjuncts' own, index for index. A bound that does
// not convert to its column's type leaves the range out.
std::optional<path::PkPrefix> plan_pk_prefix(const TableSchema& table, const std::vector<const Expr*>& conjuncts,
                                             const std::vector<std::optional<ColumnPredicate>>& predicates);

// The comparisons and BETWEENs of constants with primary-key column
// `column`, as bounds in its key type; none when there are none, when its
// key bytes do not order its values, or when one does not convert.
std::vector<RangeBound> key_column_bounds(const TableSchema& table, size_t column,
                                          const std::vector<const Expr*>& conjuncts);

}  // namespace dz::sql
