// Grouping and aggregates: groups of input rows by normalised GROUP BY key,
// listed in ascending key order; one output row per group, HAVING, DISTINCT,
// ORDER BY (which may use aggregates and output names), OFFSET and LIMIT.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/select/pipeline.hpp"

namespace dz::sql {

class AggregateState;

using RowGroup = std::vector<const Row*>;

Result<QueryResult, SqlError> execute_aggregate_select(std::span<const Row> rows, const PipelineInput& in);

// Per GROUP BY item: an INTEGER literal n stands for SELECT item n; a bare
// name that is no source column for the first item aliased so; anything
// else as written.
Result<std::vector<Expr>, SqlError> resolve_group_by_positions(std::span<const Expr> group_by,
                                                               std::span<const SelectColumn> items,
                                                               const ColumnMap& source);

// Groups in ascending `Value::cmp_full` order of their keys, each group's
// rows in input order; without GROUP BY one group of every row.
Result<std::vector<RowGroup>, SqlError> group_rows_by_key(std::span<const Row> rows, std::span<const Expr> group_by,
                                                          const ColumnMap& source, const CancelFlag* cancel,
                                                          const SubqueryApplyFn* apply);

// The expression for one group: aggregates over its rows, the rest against
// its first row (a row of NULLs for an empty group).
Result<Value, SqlError> eval_group_expr(const Expr& e, const ColumnMap& source, const RowGroup& group,
                                        const CancelFlag* cancel, size_t row_width, const SubqueryApplyFn* apply);

// The result of groups folded as their rows arrived: one row per group, in
// ascending key order when `keyed` (else as opened), each SELECT item the
// group's next finished aggregate when `aggregate_items` marks it so, else
// the next value kept from the group's first row; OFFSET and LIMIT applied.
// `states` and `firsts` hold each group's aggregates and kept values in turn.
Result<QueryResult, SqlError> folded_groups_result(const std::vector<bool>& aggregate_items, bool keyed,
                                                   std::span<const Row> keys, std::span<const AggregateState> states,
                                                   std::span<const Value> firsts, std::vector<std::string> names,
                                                   const SelectStmt& stmt, const CancelFlag* cancel);

}  // namespace dz::sql
