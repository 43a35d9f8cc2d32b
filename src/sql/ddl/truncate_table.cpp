// TRUNCATE: every entry of the table and of its index trees goes at once; no
// row-level work, no triggers.
#include <algorithm>
#include <string>

#include "sql/ddl/catalog_edits.hpp"
#include "sql/ddl/table_ddl.hpp"
#include "sql/ddl/table_names.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql::ddl {

namespace {

Result<void, SqlError> clear_table_and_indexes(DdlScope& scope, const TableSchema& table) {
  DZ_CHECK(note_table_rewritten(scope, table.name));
  DZ_TRY(scope.txn().clear_table(table.name));
  for (const IndexDef& index : table.indexes) DZ_TRY(scope.txn().clear_table(index_tree_name(table.name, index.name)));
  return {};
}

// Refuses when a table outside the statement still holds rows whose keys
// point into the table.
Result<void, SqlError> check_no_referencing_rows(DdlScope& scope, const TableSchema& table,
                                                 const std::vector<const TableSchema*>& truncated) {
  for (const auto& [child, fk] : referencing_children(scope.schema, table)) {
    if (std::find(truncated.begin(), truncated.end(), child) != truncated.end()) continue;
    if (!DZ_TRY(table_is_empty(scope, child->name))) {
      return fail(SqlError::foreign_key_violation("cannot truncate '" + table.name + "': referenced by '" +
                                                  child->name + "'"));
    }
  }
  return {};
}

}  // namespace

Result<ExecutionResult, SqlError> truncate_statement(DdlScope& scope, const TruncateStmt& stmt) {
  std::vector<const TableSchema*> tables;
  for (const std::string& name : stmt.tables) {
    const NamedTable named = DZ_TRY(user_table(scope.schema, name));
    if (std::find(tables.begin(), tables.end(), named.table) == tables.end()) tables.push_back(named.table);
  }
  for (const TableSchema* table : tables) DZ_CHECK(check_no_referencing_rows(scope, *table, tables));
  for (const TableSchema* table : tables) DZ_CHECK(clear_table_and_indexes(scope, *table));
  return ExecutionResult::empty();
}

Result<ExecutionResult, SqlError> truncate_table(DdlScope& scope, std::string_view name) {
  TruncateStmt stmt;
  stmt.tables.emplace_back(name);
  return truncate_statement(scope, stmt);
}

}  // namespace dz::sql::ddl
