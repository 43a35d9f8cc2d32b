#include "sql/ddl/catalog_edits.hpp"

#include <algorithm>

#include "sql/ddl/schema_tree.hpp"
#include "sql/schema/foreign_keys.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql::ddl {

namespace {

bool is_table_not_found(const storage::StorageError& e) { return e.is(storage::StorageErrorKind::TableNotFound); }

}  // namespace

Result<void, SqlError> put_catalog_record(DdlScope& scope, std::string_view tree, std::string_view key,
                                          std::span<const uint8_t> record) {
  DZ_TRY(scope.catalog.ensure_table(tree));
  DZ_TRY(scope.catalog.table_insert(tree, text_bytes(key), record, false));
  return {};
}

Result<void, SqlError> delete_catalog_record(DdlScope& scope, std::string_view tree, std::string_view key) {
  auto present = DZ_TRY(scope.txn().ensure_table(tree));
  if (!present) return {};
  DZ_TRY(scope.txn().table_delete(tree, text_bytes(key)));
  return {};
}

Result<void, SqlError> store_and_register(DdlScope& scope, TableSchema table) {
  DZ_CHECK(open_schema_tree(scope.catalog));
  DZ_CHECK(Schema::store_table(scope.catalog, table));
  scope.schema.register_table(std::move(table));
  return {};
}

Result<void, SqlError> drop_tree_if_present(DdlScope& scope, std::string_view tree) {
  auto dropped = scope.txn().drop_table(tree);
  if (!dropped && !is_table_not_found(dropped.error())) return fail(std::move(dropped).error());
  return {};
}

Result<void, SqlError> note_table_rewritten(DdlScope& scope, std::string_view table) {
  DZ_CHECK(drop_tree_if_present(scope, "__annseg_" + std::string(table)));
  const std::string folded = fold_name(table);
  scope.schema.appended_tables.erase(folded);
  scope.schema.written_tables.insert(folded);
  return {};
}

std::vector<std::pair<const TableSchema*, const ForeignKeyConstraint*>> referencing_children(const Schema& schema,
                                                                                            const TableSchema& parent) {
  std::vector<std::pair<const TableSchema*, const ForeignKeyConstraint*>> out;
  for (const auto& [key, child] : schema.tables) {
    if (&child == &parent) continue;
    for (const ForeignKeyConstraint& fk : child.foreign_keys) {
      if (foreign_key_parent(schema, child, fk) == &parent) out.emplace_back(&child, &fk);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first->name < b.first->name; });
  return out;
}

Result<bool, SqlError> table_is_empty(DdlScope& scope, std::string_view table) {
  const uint64_t count = DZ_TRY(scope.txn().table_entry_count(table));
  return count == 0;
}

}  // namespace dz::sql::ddl
