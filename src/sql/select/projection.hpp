// The SELECT list over materialized rows: exactly one output row per input
// row, in input order. Lists that only pick columns avoid evaluation: a list
// reproducing the source columns passes the rows through (cut to width), a
// list of distinct columns moves values into new rows; anything else
// evaluates one fetcher per output column.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/session.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// `source_map`: the source columns' map when the caller keeps one.
Result<QueryResult, SqlError> project_rows(std::span<const ColumnDef> source, std::span<const SelectColumn> items,
                                           std::vector<Row> rows, const CancelFlag* cancel,
                                           const SubqueryApplyFn* apply, const ColumnMap* source_map = nullptr);

// The output column an ORDER BY item refers to (by position or output
// name), or nothing for an item keyed by its expression.
Result<std::optional<size_t>, SqlError> resolve_order_by_position(const OrderByItem& item, const ColumnMap& output);

}  // namespace dz::sql
