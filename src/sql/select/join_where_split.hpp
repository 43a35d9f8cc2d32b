// Which WHERE conjuncts of a join of stored tables the driving (FROM)
// table's read may apply before the joins, and the column a reference
// resolves to over the combined columns, as the pipeline resolves it.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/eval/column_map.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/join_execution.hpp"

namespace dz::sql {

// The one column a reference names; none for other expressions and for
// names that resolve to no column or to several.
std::optional<size_t> resolved_position(const ColumnMap& map, const Expr& e);

// Whether evaluating a condition cannot fail on any row: comparisons, IS
// [NOT] NULL, BETWEEN and IN lists of literals, parameters and columns that
// resolve to one position of `combined`, joined by AND, OR and NOT.
bool condition_cannot_fail(const Expr& e, const ColumnMap& combined);

// Splits the WHERE into the conjuncts the driving read may apply (those
// reading only the driving table's `driving_width` leading columns) and
// the rest, both in order. With joins, only when no conjunct can fail and
// every join is INNER, LEFT or CROSS on key equalities alone: a driving row
// the read drops would otherwise still have to run the later conjuncts of
// its joined rows for their errors. Over one table, every conjunct without
// a subquery, aggregate or volatile call, as the single-table road's read
// tests them. `key_plans`: one per join.
std::pair<std::vector<Expr>, std::vector<Expr>> split_driving_conjuncts(const SelectStmt& s,
                                                                        std::span<const JoinKeyPlan> key_plans,
                                                                        std::span<const ColumnDef> combined,
                                                                        size_t driving_width);

// The conjuncts of split_driving_conjuncts that the driving read applies,
// joined by AND, over stored items whose columns begin at `starts` in
// `combined`; none when there are none.
std::optional<Expr> driving_filter(const SelectStmt& s, std::span<const ColumnDef> combined,
                                   std::span<const size_t> starts);

}  // namespace dz::sql
