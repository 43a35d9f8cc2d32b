#include "sql/ddl/view_ddl.hpp"

#include "sql/ddl/catalog_edits.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql::ddl {

Result<ExecutionResult, SqlError> create_view(DdlScope& scope, const CreateViewStmt& stmt) {
  const std::string name = fold_name(stmt.name);
  if (scope.schema.views.contains(name)) {
    if (stmt.if_not_exists) return ExecutionResult::empty();
    if (!stmt.or_replace) return fail(SqlError::view_already_exists(stmt.name));
  } else if (scope.schema.name_in_use(name)) {
    return fail(SqlError::table_already_exists(stmt.name));
  }
  // The stored text must read back as a query wherever the view is used.
  const Statement parsed = DZ_TRY(parse_sql(stmt.sql, false));
  if (parsed.kind() != Statement::Kind::Select) return fail(SqlError::unsupported("view body must be a SELECT"));
  ViewDef def{name, stmt.sql, stmt.column_aliases};
  const std::vector<uint8_t> record = DZ_TRY(encode_view_def(def));
  DZ_CHECK(put_catalog_record(scope, kViewsTree, name, record));
  scope.schema.views.insert_or_assign(name, std::move(def));
  scope.schema.mark_changed();
  return ExecutionResult::empty();
}

Result<ExecutionResult, SqlError> drop_view(DdlScope& scope, const DropViewStmt& stmt) {
  const std::string name = fold_name(stmt.name);
  if (!scope.schema.views.contains(name)) {
    if (stmt.if_exists) return ExecutionResult::empty();
    return fail(SqlError::view_not_found(stmt.name));
  }
  if (auto triggers = scope.schema.triggers.find(name); triggers != scope.schema.triggers.end()) {
    for (const TriggerDef& t : triggers->second) DZ_CHECK(delete_catalog_record(scope, kTriggersTree, t.name));
    scope.schema.triggers.erase(triggers);
  }
  DZ_CHECK(delete_catalog_record(scope, kViewsTree, name));
  scope.schema.views.erase(name);
  scope.schema.mark_changed();
  return ExecutionResult::empty();
}

}  // namespace dz::sql::ddl
