// DROP INDEX: the index's tree and its entry in the table's definition go.
#include <algorithm>

#include "sql/ddl/catalog_edits.hpp"
#include "sql/ddl/index_ddl.hpp"
#include "sql/schema/foreign_keys.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql::ddl {

namespace {

// The first table whose foreign key the index backs on its parent `table`.
const TableSchema* child_backed_by(const Schema& schema, const TableSchema& table, const IndexDef& index) {
  auto backs = [&](const ForeignKeyConstraint& fk) {
    auto resolved = resolve_fk_columns(table, fk);
    if (!resolved) return false;
    auto backing = find_unique_index_for_columns(table, *resolved);
    return backing && *backing == &index;
  };
  for (const ForeignKeyConstraint& fk : table.foreign_keys) {
    if (foreign_key_parent(schema, table, fk) == &table && backs(fk)) return &table;
  }
  for (const auto& [child, fk] : referencing_children(schema, table)) {
    if (backs(*fk)) return child;
  }
  return nullptr;
}

}  // namespace

Result<ExecutionResult, SqlError> drop_index(DdlScope& scope, const DropIndexStmt& stmt) {
  const std::string name = fold_name(stmt.index_name);
  const TableSchema* owner = table_of_index(scope.schema, name);
  if (owner == nullptr) {
    if (stmt.if_exists) return ExecutionResult::empty();
    return fail(SqlError::index_not_found(stmt.index_name));
  }
  const IndexDef& index = *owner->find_index(name);
  if (const TableSchema* child = child_backed_by(scope.schema, *owner, index)) {
    return fail(SqlError::foreign_key_violation("index '" + index.name + "' backs a foreign key of '" + child->name +
                                                "'"));
  }
  TableSchema table = *owner;
  DZ_CHECK(note_table_rewritten(scope, table.name));
  DZ_CHECK(drop_tree_if_present(scope, index_tree_name(table.name, name)));
  std::erase_if(table.indexes, [&](const IndexDef& i) { return i.name == name; });
  DZ_CHECK(store_and_register(scope, std::move(table)));
  return ExecutionResult::empty();
}

}  // namespace dz::sql::ddl
