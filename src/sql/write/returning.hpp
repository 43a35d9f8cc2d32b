// The RETURNING list of a writing statement, evaluated over the rows the
// statement changed.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/session.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// One changed row: its OLD image (all NULL for an inserted row) and its NEW
// image (none for a deleted row).
struct ReturningPair {
  Row old_row;
  std::optional<Row> new_row;
};

// Columns: an item's alias, else its expression's output name; `*`, `old.*`
// and `new.*` give the table's column names. Each item is evaluated over
// the pair's NEW row when present, else its OLD row; `old.c` and `new.c`
// read the two images. `base` supplies the zone, parameters and cancel flag.
Result<ExecutionResult, SqlError> build_returning_result(const TableSchema& table,
                                                         std::span<const SelectColumn> items,
                                                         std::span<const ReturningPair> pairs,
                                                         const EvalSession& base);

}  // namespace dz::sql
