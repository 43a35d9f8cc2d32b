// CREATE and DROP TRIGGER, and the trigger records other DDL keeps current.
// Trigger names are database-wide; "_triggers" keys each record by the
// folded trigger name, the Schema groups them by folded target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/ddl/ddl_scope.hpp"
#include "sql/parser/statement.hpp"

namespace dz::sql::ddl {

Result<ExecutionResult, SqlError> create_trigger(DdlScope& scope, const CreateTriggerStmt& stmt);
Result<ExecutionResult, SqlError> drop_trigger(DdlScope& scope, const DropTriggerStmt& stmt);

// ALTER TABLE ... ENABLE/DISABLE TRIGGER: one trigger of the table by its
// folded name, or all of them when `name` is absent.
Result<ExecutionResult, SqlError> set_triggers_enabled(DdlScope& scope, const TableSchema& table,
                                                       std::optional<std::string> name, bool enabled);

// The table's triggers follow its new name.
Result<void, SqlError> retarget_triggers(DdlScope& scope, std::string_view old_table, std::string_view new_table);
// UPDATE OF lists of the table's triggers follow a renamed column.
Result<void, SqlError> rename_trigger_columns(DdlScope& scope, std::string_view table, std::string_view old_column,
                                              std::string_view new_column);

}  // namespace dz::sql::ddl
