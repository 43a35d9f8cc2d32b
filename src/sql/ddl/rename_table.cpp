// ALTER TABLE ... RENAME TO. The table's tree and its index trees move to
// the new names, its record moves to the new key, and foreign keys into it,
// its triggers and the deferred key checks the transaction still owes name
// it anew. View, materialized-view and trigger bodies are not rewritten.
#include "sql/ddl/alter_table.hpp"
#include "sql/exec/deferred_fk_restage.hpp"
#include "sql/ddl/catalog_edits.hpp"
#include "sql/ddl/trigger_ddl.hpp"
#include "sql/schema/foreign_keys.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql::ddl {

Result<ExecutionResult, SqlError> rename_table(DdlScope& scope, TableSchema table, const alter::RenameTable& op) {
  const std::string old_name = table.name;
  const std::string& new_name = op.new_name;
  const bool taken = scope.schema.name_in_use(new_name) || scope.schema.view(new_name) != nullptr;
  if (taken && !str_eq_ignore_ascii_case(new_name, old_name)) {
    return fail(SqlError::table_already_exists(new_name));
  }
  const TableSchema* current = scope.schema.table(old_name);
  std::vector<TableSchema> children;
  for (const auto& [key, child] : scope.schema.tables) {
    if (&child == current) continue;
    bool touched = false;
    TableSchema copy = child;
    for (ForeignKeyConstraint& fk : copy.foreign_keys) {
      if (foreign_key_parent(scope.schema, child, fk) != current) continue;
      fk.foreign_table = new_name;
      touched = true;
    }
    if (touched) children.push_back(std::move(copy));
  }
  for (ForeignKeyConstraint& fk : table.foreign_keys) {
    if (fk.foreign_table == old_name) fk.foreign_table = new_name;
  }
  DZ_CHECK(note_table_rewritten(scope, old_name));
  DZ_TRY(scope.txn().rename_table(old_name, new_name));
  for (const IndexDef& index : table.indexes) {
    DZ_TRY(scope.txn().rename_table(index_tree_name(old_name, index.name), index_tree_name(new_name, index.name)));
  }
  DZ_CHECK(delete_catalog_record(scope, kSchemaTree, fold_name(old_name)));
  DZ_CHECK(retarget_triggers(scope, old_name, new_name));
  restage_deferred_fk_checks(scope.txn(), FkRename{old_name, {}, new_name});
  scope.schema.remove_table(fold_name(old_name));
  table.name = new_name;
  DZ_CHECK(note_table_rewritten(scope, new_name));
  DZ_CHECK(store_and_register(scope, std::move(table)));
  for (TableSchema& child : children) DZ_CHECK(store_and_register(scope, std::move(child)));
  return ExecutionResult::empty();
}

}  // namespace dz::sql::ddl
