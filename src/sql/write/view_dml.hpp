// UPDATE and DELETE whose target is a view. A view has no rows of its own:
// its rows that the WHERE clause selects are all read first, then its
// INSTEAD OF row triggers fire once per row with the OLD row and, for an
// UPDATE, the NEW row the SET list makes of it. The triggers decide what
// happens to the tables below; the count is the number of view rows handed
// to them.
#pragma once

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/catalog_records.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// CannotModifyView (the name as written) without an INSTEAD OF UPDATE
// trigger that has no column list.
Result<ExecutionResult, SqlError> update_through_view(const WriteContext& ctx, const UpdateStmt& stmt,
                                                      const ViewDef& view);

// CannotModifyView (the name as written) without an INSTEAD OF DELETE
// trigger.
Result<ExecutionResult, SqlError> delete_through_view(const WriteContext& ctx, const DeleteStmt& stmt,
                                                      const ViewDef& view);

}  // namespace dz::sql
