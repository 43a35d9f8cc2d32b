// ALTER TABLE ... RENAME COLUMN. The table's own expression texts, the
// referenced-column lists of foreign keys into the table, the UPDATE OF
// lists of its triggers and the deferred key checks the transaction still
// owes follow the new name. View and trigger bodies are not rewritten.
#include "sql/ddl/alter_table.hpp"
#include "sql/ddl/catalog_edits.hpp"
#include "sql/ddl/sql_rename.hpp"
#include "sql/ddl/trigger_ddl.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/foreign_keys.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql::ddl {

namespace {

struct ColumnRename {
  std::string_view old_name;
  std::string_view new_name;

  Result<void, SqlError> text(std::optional<std::string>& sql, std::optional<Box<Expr>>& expr) const {
    if (!sql) return {};
    sql = DZ_TRY(rename_column_in_sql(*sql, old_name, new_name));
    expr = Box<Expr>(DZ_TRY(parse_expression_sql(*sql)));
    return {};
  }
  Result<void, SqlError> text(std::string& sql, Box<Expr>& expr) const {
    sql = DZ_TRY(rename_column_in_sql(sql, old_name, new_name));
    expr = Box<Expr>(DZ_TRY(parse_expression_sql(sql)));
    return {};
  }
  void names(std::vector<std::string>& list) const {
    for (std::string& n : list) {
      if (str_eq_ignore_ascii_case(n, old_name)) n = std::string(new_name);
    }
  }
};

Result<void, SqlError> rename_in_expressions(TableSchema& table, const ColumnRename& r) {
  for (ColumnDef& c : table.columns) {
    DZ_CHECK(r.text(c.check_sql, c.check_expr));
    DZ_CHECK(r.text(c.generated_sql, c.generated_expr));
  }
  for (TableCheckConstraint& check : table.check_constraints) DZ_CHECK(r.text(check.sql, check.expr));
  for (IndexDef& index : table.indexes) {
    for (IndexKeyItem& item : index.keys) {
      if (auto* ek = std::get_if<ExpressionKey>(&item)) DZ_CHECK(r.text(ek->sql, ek->expr));
    }
    DZ_CHECK(r.text(index.predicate_sql, index.predicate_expr));
  }
  return {};
}

}  // namespace

Result<ExecutionResult, SqlError> rename_column(DdlScope& scope, TableSchema table, const alter::RenameColumn& op) {
  const std::optional<uint16_t> found = table.find_column(op.old_name);
  if (!found) return fail(SqlError::column_not_found(op.old_name));
  if (auto other = table.find_column(op.new_name); other && *other != *found) {
    return fail(SqlError::duplicate_column(op.new_name));
  }
  const std::string old_name = table.columns[*found].name;
  const ColumnRename rename{old_name, op.new_name};
  const TableSchema* current = scope.schema.table(table.name);
  // Children first, found while the Schema still holds the old definition.
  std::vector<TableSchema> children;
  for (const auto& [key, child] : scope.schema.tables) {
    if (&child == current) continue;
    bool touched = false;
    TableSchema copy = child;
    for (ForeignKeyConstraint& fk : copy.foreign_keys) {
      if (foreign_key_parent(scope.schema, child, fk) != current) continue;
      rename.names(fk.referred_columns);
      touched = true;
    }
    if (touched) children.push_back(std::move(copy));
  }
  for (ForeignKeyConstraint& fk : table.foreign_keys) {
    if (fk.foreign_table == table.name) rename.names(fk.referred_columns);
  }
  table.columns[*found].name = op.new_name;
  DZ_CHECK(rename_in_expressions(table, rename));
  DZ_CHECK(rename_trigger_columns(scope, table.name, old_name, op.new_name));
  for (txn::DeferredFkCheck& check : scope.txn().deferred_fk_checks()) {
    if (str_eq_ignore_ascii_case(check.table, table.name)) rename.names(check.columns);
    if (str_eq_ignore_ascii_case(check.constraint, table.name)) rename.names(check.referenced_columns);
  }
  DZ_CHECK(note_table_rewritten(scope, table.name));
  DZ_CHECK(store_and_register(scope, std::move(table)));
  for (TableSchema& child : children) DZ_CHECK(store_and_register(scope, std::move(child)));
  return ExecutionResult::empty();
}

}  // namespace dz::sql::ddl
