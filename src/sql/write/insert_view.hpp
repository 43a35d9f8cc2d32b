// INSERT into a view: each proposed row goes, as NEW, to the view's
// INSTEAD OF INSERT row triggers; the count is the number of rows
// processed. A view without such a trigger cannot take rows.
#pragma once

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// Requires: `stmt.table` names a view of the schema.
Result<ExecutionResult, SqlError> insert_into_view(const WriteContext& ctx, const InsertStmt& stmt,
                                                   const CteMap* outer);

}  // namespace dz::sql
