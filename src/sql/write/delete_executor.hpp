// DELETE FROM t [WHERE ...] [RETURNING ...] inside the write transaction.
// Without a WHERE clause, and with nothing that must see each row (a
// referencing foreign key, a DELETE trigger, RETURNING over a table with
// keys of its own), the table and its index trees are emptied at once;
// otherwise rows go one by one through the per-row mutation, as in UPDATE.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// The number of rows deleted, or the RETURNING rows in the order of change.
Result<ExecutionResult, SqlError> execute_delete(const WriteContext& ctx, const DeleteStmt& stmt, const CteMap* ctes);

// Empties the table and every index tree of it when nothing must see the
// rows one by one; nothing (and nothing touched) otherwise. `written` is
// the name as the statement wrote it.
Result<std::optional<ExecutionResult>, SqlError> delete_all_rows(
    const WriteContext& ctx, const TableSchema& table, std::string_view written, bool has_where,
    const std::optional<std::vector<SelectColumn>>& returning);

}  // namespace dz::sql
