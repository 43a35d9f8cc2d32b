// The projection scan: a SELECT that only lists columns or simple
// expressions of one stored table (no WHERE, ORDER BY, LIMIT, OFFSET, join,
// grouping or DISTINCT) read in one walk in key order, each entry decoded
// straight into its output row under the list's RowDecodePlan (only the
// named columns, at fixed offsets where the row's shape allows). Over the
// read snapshot and inside a write transaction; nothing when the statement
// has another shape or the list holds what only the general evaluator
// computes, and the other roads answer it then. Over the read snapshot, with
// a pool, a large table's leaves are read in runs on the pool, the rows in
// key order as the one walk gives them.
#pragma once

#include <optional>

#include "base/cancel_flag.hpp"
#include "base/thread_pool.hpp"
#include "base/result.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

Result<std::optional<QueryResult>, SqlError> execute_plain_projection(ScanSource& source, const SelectStmt& stmt,
                                                                      const TableSchema& table,
                                                                      const CancelFlag* cancel, ThreadPool* pool = nullptr);

// How many projections read their table in runs, process-wide (tests).
uint64_t plain_projections_in_runs();

}  // namespace dz::sql
