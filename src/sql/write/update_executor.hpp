// UPDATE t SET ... [WHERE ...] [RETURNING ...] inside the write transaction:
// every candidate row is collected and tested before the first one changes,
// then the rows are changed one by one through the per-row mutation, and
// the NO ACTION checks of the statement run after the last row.
#pragma once

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// The number of rows the statement changed (rows changed by referential
// actions and triggers are not counted), or its RETURNING rows in the order
// of change. On an error the transaction may hold part of the statement's
// changes: the caller rolls the statement back.
Result<ExecutionResult, SqlError> execute_update(const WriteContext& ctx, const UpdateStmt& stmt, const CteMap* ctes);

}  // namespace dz::sql
