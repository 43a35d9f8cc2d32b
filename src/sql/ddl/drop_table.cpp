// DROP TABLE and the drop of a table by its stored name, which also serves
// the connection's TEMP cleanup. Everything the table owns goes with it.
#include <string>

#include "sql/ddl/catalog_edits.hpp"
#include "sql/ddl/table_ddl.hpp"
#include "sql/ddl/table_names.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql::ddl {

Result<void, SqlError> drop_table_by_name(DdlScope& scope, std::string_view stored_name) {
  const std::string folded = fold_name(stored_name);
  auto it = scope.schema.tables.find(folded);
  if (it == scope.schema.tables.end()) return fail(SqlError::table_not_found(std::string(stored_name)));
  const TableSchema table = it->second;
  DZ_CHECK(note_table_rewritten(scope, table.name));
  DZ_CHECK(drop_tree_if_present(scope, table.name));
  for (const IndexDef& index : table.indexes) {
    DZ_CHECK(drop_tree_if_present(scope, index_tree_name(table.name, index.name)));
  }
  if (auto triggers = scope.schema.triggers.find(folded); triggers != scope.schema.triggers.end()) {
    for (const TriggerDef& trigger : triggers->second) {
      DZ_CHECK(delete_catalog_record(scope, kTriggersTree, fold_name(trigger.name)));
    }
    scope.schema.triggers.erase(triggers);
  }
  DZ_CHECK(delete_catalog_record(scope, kSchemaTree, folded));
  for (auto alias = scope.schema.temp_aliases.begin(); alias != scope.schema.temp_aliases.end();) {
    auto current = alias++;
    if (fold_name(current->second) == folded) scope.schema.temp_aliases.erase(current);
  }
  scope.schema.remove_table(folded);
  return {};
}

Result<ExecutionResult, SqlError> drop_table(DdlScope& scope, const DropTableStmt& stmt) {
  std::optional<NamedTable> named = DZ_TRY(find_user_table(scope.schema, stmt.name));
  if (!named) {
    if (stmt.if_exists) return ExecutionResult::empty();
    return fail(SqlError::table_not_found(stmt.name));
  }
  const TableSchema& table = *named->table;
  // A child whose key names a missing parent could never be written again.
  auto children = referencing_children(scope.schema, table);
  if (!children.empty()) {
    return fail(SqlError::foreign_key_violation("cannot drop table '" + table.name + "': referenced by '" +
                                                children.front().first->name + "'"));
  }
  const std::string stored = table.name;
  DZ_CHECK(drop_table_by_name(scope, stored));
  return ExecutionResult::empty();
}

}  // namespace dz::sql::ddl
