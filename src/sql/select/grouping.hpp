// Grouping and aggregates: groups of input rows by normalised GROUP BY key,
// listed in ascending key order; one output row per group, HAVING, DISTINCT,
// ORDER BY (which may use aggregates and output names), OFFSET and LIMIT.
#pragma once

#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/select/pipeline.hpp"

namespace dz::sql {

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

}  // namespace dz::sql
