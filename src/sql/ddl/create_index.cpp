// CREATE INDEX: the definition is checked against the table, its tree is
// filled from the table's rows in key order, and the table's record is
// written again with the index appended.
#include "sql/ddl/catalog_edits.hpp"
#include "sql/ddl/index_ddl.hpp"
#include "sql/ddl/index_fill.hpp"
#include "sql/ddl/table_names.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql::ddl {

const TableSchema* table_of_index(const Schema& schema, std::string_view folded) {
  for (const auto& [key, table] : schema.tables) {
    if (table.find_index(folded) != nullptr) return &table;
  }
  return nullptr;
}

Result<IndexDef, SqlError> create_index(const CreateIndexStmt& stmt, const TableSchema& table, std::string name) {
  IndexDef index;
  index.name = std::move(name);
  for (size_t i = 0; i < stmt.columns.size(); ++i) {
    const auto& expression = i < stmt.key_exprs.size() ? stmt.key_exprs[i] : std::nullopt;
    if (expression) {
      index.keys.emplace_back(ExpressionKey{Box<Expr>(expression->first), expression->second});
      continue;
    }
    const std::optional<uint16_t> position = table.find_column(stmt.columns[i]);
    if (!position) return fail(SqlError::column_not_found(stmt.columns[i]));
    const std::optional<Collation> given = i < stmt.collations.size() ? stmt.collations[i] : std::nullopt;
    index.keys.emplace_back(ColumnKey{*position, given.value_or(table.columns[*position].collation)});
  }
  index.unique = stmt.unique;
  index.predicate_expr = stmt.predicate_expr;
  index.predicate_sql = stmt.predicate_sql;
  index.kind = stmt.kind;
  for (const std::string& column : stmt.ann_filter_cols) {
    const std::optional<uint16_t> position = table.find_column(column);
    if (!position) return fail(SqlError::column_not_found(column));
    index.ann_filter_cols.push_back(*position);
  }
  return index;
}

Result<ExecutionResult, SqlError> create_index_statement(DdlScope& scope, const CreateIndexStmt& stmt) {
  const NamedTable named = DZ_TRY(user_table(scope.schema, stmt.table_name));
  const std::string name = fold_name(stmt.index_name);
  if (table_of_index(scope.schema, name) != nullptr) {
    if (stmt.if_not_exists) return ExecutionResult::empty();
    return fail(SqlError::index_already_exists(name));
  }
  TableSchema table = *named.table;
  table.indexes.push_back(DZ_TRY(create_index(stmt, table, name)));
  const IndexDef& index = table.indexes.back();
  DZ_CHECK(note_table_rewritten(scope, table.name));
  DZ_CHECK(scope.catalog.create_table(index_tree_name(table.name, index.name)));
  DZ_CHECK(fill_index_tree(scope, table, index));
  DZ_CHECK(store_and_register(scope, std::move(table)));
  return ExecutionResult::empty();
}

}  // namespace dz::sql::ddl
