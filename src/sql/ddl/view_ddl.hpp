// CREATE and DROP VIEW: a view is its stored SELECT text and column aliases,
// kept in "_views" under the folded name and parsed again where it is read.
#pragma once

#include "sql/ddl/ddl_scope.hpp"
#include "sql/parser/statement.hpp"

namespace dz::sql::ddl {

Result<ExecutionResult, SqlError> create_view(DdlScope& scope, const CreateViewStmt& stmt);
// The view's INSTEAD OF triggers go with it.
Result<ExecutionResult, SqlError> drop_view(DdlScope& scope, const DropViewStmt& stmt);

}  // namespace dz::sql::ddl
