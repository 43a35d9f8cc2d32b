// INSERT ... VALUES | query [ON CONFLICT ...] [RETURNING ...] inside the
// write transaction. Each proposed row is completed (DEFAULTs, the INTEGER
// row id, generated columns), checked (NOT NULL, CHECK), passed through the
// BEFORE row triggers, written with its index entries, checked against its
// foreign keys and passed to the AFTER row triggers before the next row is
// taken; statement triggers run before the first and after the last row.
// A row whose key or unique value is taken is skipped or merged into the
// existing row when the ON CONFLICT clause covers that key.
#pragma once

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/conflict_plan.hpp"
#include "sql/write/insert_row.hpp"
#include "sql/write/insert_scratch.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// The statement's rows (RETURNING) or its count (inserted + updated rows).
// On an error the transaction may hold part of the statement's rows: the
// caller rolls the statement back. `outer` are the CTE rows the statement
// may read (none at top level).
Result<ExecutionResult, SqlError> execute_insert(const WriteContext& ctx, const InsertStmt& stmt,
                                                 InsertScratch& scratch, const CteMap* outer);

// What an INSERT into a stored table settles before its first row, from the
// statement and the table's definition alone: the target columns and the
// resolved ON CONFLICT clause (whose expressions stay the statement's).
struct InsertPlan {
  InsertTargets targets;
  std::optional<ConflictPlan> conflict;
};
Result<InsertPlan, SqlError> plan_insert(const TableSchema& table, const InsertStmt& stmt);

// The rows of `stmt` into `table` (a stored table, not a view) by a plan
// made for that statement and definition; what `execute_insert` runs after
// resolving the table. A compiled INSERT keeps the plan between runs.
Result<ExecutionResult, SqlError> execute_planned_insert(const WriteContext& ctx, const InsertStmt& stmt,
                                                         const TableSchema& table, const InsertPlan& plan,
                                                         InsertScratch& scratch, const CteMap* outer);

}  // namespace dz::sql
