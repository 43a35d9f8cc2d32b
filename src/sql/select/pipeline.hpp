// The general pipeline of one SELECT over its source rows: WHERE, the route
// to grouping and aggregates (or window functions), DISTINCT, ORDER BY,
// OFFSET, LIMIT and the projection, in that order. The rows are consumed:
// filtered, reordered and truncated in place.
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

struct PipelineInput {
  std::span<const ColumnDef> source_columns;  // describe the input rows
  const SelectStmt& stmt;
  size_t row_width = 0;  // values per input row
  const CancelFlag* cancel = nullptr;
  const SubqueryApplyFn* subquery_apply = nullptr;
  bool where_applied = false;  // the rows already passed WHERE
  bool ordered = false;        // the rows already come in the ORDER BY's order
  const ColumnMap* source_map = nullptr;  // the source columns' map, when the caller keeps one
  // A run of this statement over these columns already resolved every
  // column reference (`check_column_references`), which reads no row.
  bool references_checked = false;
  // Leading rows of the OFFSET the read left out (`ordered` rows, or no
  // ORDER BY): the OFFSET drops that many fewer.
  uint64_t offset_passed = 0;
};

Result<QueryResult, SqlError> run_select_pipeline(std::vector<Row> rows, const PipelineInput& in);

// The truth rule of WHERE, HAVING, ON and FILTER: NULL false, INTEGER when
// non-zero, BOOLEAN its value, anything else true.
bool filter_passes(const Value& v);

// OFFSET, then LIMIT (negative values count as 0); the flag is polled after.
// `passed`: leading rows of the OFFSET the read already left out of `rows`.
Result<void, SqlError> offset_then_limit(std::vector<Row>& rows, const std::optional<Box<Expr>>& limit,
                                         const std::optional<Box<Expr>>& offset, const CancelFlag* cancel,
                                         uint64_t passed = 0);

// One collation per output column of a SELECT list (DISTINCT keys).
std::vector<Collation> projection_collations(std::span<const SelectColumn> items, std::span<const ColumnDef> source);

// Resolves every column reference of the SELECT list, WHERE, GROUP BY,
// HAVING and ORDER BY the way evaluation will (outside subqueries), so that
// a wrong name fails also when no row ever reaches the evaluator; refuses a
// wildcard in an aggregating SELECT.
Result<void, SqlError> check_column_references(const PipelineInput& in);

// Whether the statement groups or aggregates (GROUP BY, HAVING, an
// aggregate call in the SELECT list or ORDER BY).
bool statement_aggregates(const SelectStmt& stmt);
bool statement_has_window_function(const SelectStmt& stmt);

}  // namespace dz::sql
