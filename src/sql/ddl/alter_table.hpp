// ALTER TABLE: ADD, DROP and RENAME COLUMN, RENAME TO, and switching the
// table's triggers on and off. Columns keep their physical cell for good, so
// only an added STORED generated column rewrites rows.
#pragma once

#include "sql/ddl/ddl_scope.hpp"
#include "sql/parser/statement.hpp"

namespace dz::sql::ddl {

Result<ExecutionResult, SqlError> alter_table_statement(DdlScope& scope, const AlterTableStmt& stmt);

// Each step receives a copy of the table's definition to change.
Result<ExecutionResult, SqlError> add_column(DdlScope& scope, TableSchema table, const alter::AddColumn& op);
Result<ExecutionResult, SqlError> drop_column(DdlScope& scope, TableSchema table, const alter::DropColumn& op);
Result<ExecutionResult, SqlError> rename_column(DdlScope& scope, TableSchema table, const alter::RenameColumn& op);
Result<ExecutionResult, SqlError> rename_table(DdlScope& scope, TableSchema table, const alter::RenameTable& op);

}  // namespace dz::sql::ddl
