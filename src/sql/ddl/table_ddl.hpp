// CREATE TABLE, DROP TABLE and TRUNCATE.
#pragma once

#include <string_view>

#include "sql/ddl/ddl_scope.hpp"
#include "sql/parser/statement.hpp"

namespace dz::sql::ddl {

// Creates the table, its UNIQUE backing indexes and whatever indexes its
// constraints need. IF NOT EXISTS over a taken name answers Empty.
Result<ExecutionResult, SqlError> create_table(DdlScope& scope, const CreateTableStmt& stmt);

// The definition a CREATE TABLE statement describes, checked against the
// Schema (foreign-key parents); nothing is written.
Result<TableSchema, SqlError> table_definition(const Schema& schema, const CreateTableStmt& stmt);

// A column definition at `position`.
ColumnDef column_from_spec(const ColumnSpec& spec, size_t position);

// The foreign key `def` declares on `table` (its columns resolved there):
// the parent exists (or is the table itself), its stored name is kept, its
// primary key stands for an empty column list, and a unique index of the
// parent (or its key) backs the referenced columns.
Result<ForeignKeyConstraint, SqlError> declared_foreign_key(const Schema& schema, const TableSchema& table,
                                                            const ForeignKeyDef& def);

// DROP TABLE by the name as written (TEMP names included). Refused while
// another table's foreign key references the table.
Result<ExecutionResult, SqlError> drop_table(DdlScope& scope, const DropTableStmt& stmt);

// The whole drop of one table by its stored name, without any connection:
// the table and index trees, its ANN segment, its triggers and its record.
// TableNotFound when the Schema has no such table.
Result<void, SqlError> drop_table_by_name(DdlScope& scope, std::string_view stored_name);

// TRUNCATE: empties each table and its index trees; no triggers run.
// Refused for a table that a non-empty other table references.
Result<ExecutionResult, SqlError> truncate_table(DdlScope& scope, std::string_view name);
Result<ExecutionResult, SqlError> truncate_statement(DdlScope& scope, const TruncateStmt& stmt);

}  // namespace dz::sql::ddl
