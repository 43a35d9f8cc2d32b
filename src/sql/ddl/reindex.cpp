// REINDEX: each index tree of the target is emptied and filled again from
// its table, as CREATE INDEX fills it.
#include "sql/ddl/index_ddl.hpp"
#include "sql/ddl/index_fill.hpp"
#include "sql/ddl/table_names.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql::ddl {

namespace {

Result<void, SqlError> rebuild(DdlScope& scope, const TableSchema& table, const IndexDef& index) {
  DZ_TRY(scope.catalog.ensure_table(index_tree_name(table.name, index.name)));
  DZ_TRY(scope.txn().clear_table(index_tree_name(table.name, index.name)));
  return fill_index_tree(scope, table, index);
}

Result<void, SqlError> rebuild_table(DdlScope& scope, const TableSchema& table) {
  for (const IndexDef& index : table.indexes) DZ_CHECK(rebuild(scope, table, index));
  return {};
}

}  // namespace

Result<ExecutionResult, SqlError> reindex(DdlScope& scope, const ReindexTarget& target) {
  using Kind = ReindexTarget::Kind;
  const std::string folded = fold_name(target.name);
  if (target.kind == Kind::All) {
    std::vector<TableSchema> tables;
    for (const auto& [key, table] : scope.schema.tables) tables.push_back(table);
    sort_tables_by_name(tables);
    for (const TableSchema& table : tables) DZ_CHECK(rebuild_table(scope, table));
  } else if (target.kind == Kind::Index) {
    const TableSchema* table = table_of_index(scope.schema, folded);
    if (table == nullptr) return fail(SqlError::index_not_found(target.name));
    const TableSchema copy = *table;
    DZ_CHECK(rebuild(scope, copy, *copy.find_index(folded)));
  } else {
    auto named = DZ_TRY(find_user_table(scope.schema, target.name));
    if (named) {
      const TableSchema copy = *named->table;
      DZ_CHECK(rebuild_table(scope, copy));
    } else if (const TableSchema* table = target.kind == Kind::TableOrIndex ? table_of_index(scope.schema, folded)
                                                                           : nullptr) {
      const TableSchema copy = *table;
      DZ_CHECK(rebuild(scope, copy, *copy.find_index(folded)));
    } else {
      return fail(SqlError::table_not_found(target.name));
    }
  }
  DZ_TRY(resolve_constraint_indexes(scope.catalog, scope.schema));
  return ExecutionResult::empty();
}

}  // namespace dz::sql::ddl
