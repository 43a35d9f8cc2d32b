// CREATE INDEX, DROP INDEX and REINDEX. Index names are database-wide and
// kept ASCII lower-cased; each index lives in the tree `__idx_{table}_{index}`.
#pragma once

#include <string>

#include "sql/ddl/ddl_scope.hpp"
#include "sql/parser/statement.hpp"

namespace dz::sql::ddl {

// The definition the statement describes over `table`, named `name`
// (folded), or the reason it cannot be built.
Result<IndexDef, SqlError> create_index(const CreateIndexStmt& stmt, const TableSchema& table, std::string name);

Result<ExecutionResult, SqlError> create_index_statement(DdlScope& scope, const CreateIndexStmt& stmt);

// Refused while the index backs a foreign key of a table.
Result<ExecutionResult, SqlError> drop_index(DdlScope& scope, const DropIndexStmt& stmt);

// Empties and refills every index of the target, then builds whatever
// constraint indexes are still missing.
Result<ExecutionResult, SqlError> reindex(DdlScope& scope, const ReindexTarget& target);

// The table holding the index named `folded`, or null.
const TableSchema* table_of_index(const Schema& schema, std::string_view folded);

}  // namespace dz::sql::ddl
