// ALTER TABLE ... ADD COLUMN. The new column takes the next physical cell;
// rows written before it lack that cell and read the column's DEFAULT, so
// nothing is rewritten unless the column is STORED generated. The rows are
// still visited when the column must hold for each of them: NOT NULL, a
// CHECK, a foreign key.
#include "sql/ddl/alter_table.hpp"
#include "sql/ddl/catalog_edits.hpp"
#include "sql/ddl/row_checks.hpp"
#include "sql/ddl/table_ddl.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/column_values.hpp"
#include "sql/schema/foreign_keys.hpp"
#include "sql/schema/names.hpp"
#include "sql/schema/stored_eval.hpp"

namespace dz::sql::ddl {

Result<ExecutionResult, SqlError> add_column(DdlScope& scope, TableSchema table, const alter::AddColumn& op) {
  const ColumnSpec& spec = *op.column;
  if (table.find_column(spec.name)) {
    if (op.if_not_exists) return ExecutionResult::empty();
    return fail(SqlError::duplicate_column(spec.name));
  }
  if (spec.is_primary_key) return fail(SqlError::unsupported("cannot add a PRIMARY KEY column to an existing table"));
  // Old rows compute the DEFAULT at every read: it must not change between reads.
  if (spec.default_expr) DZ_CHECK(check_added_column_default(**spec.default_expr));
  if (spec.generated_expr) {
    for (size_t p : collect_column_refs_sorted(**spec.generated_expr, table.columns)) {
      if (table.columns[p].generated_kind) return fail(SqlError::generated_column_reference(table.columns[p].name));
    }
  }
  const size_t position = table.columns.size();
  table.columns.push_back(column_from_spec(spec, position));
  const uint8_t strict = table.strict;
  table = DZ_TRY(build_column_layout(std::move(table)));
  table.strict = strict;
  DZ_CHECK(check_physical_column_count(table));
  if (op.foreign_key) table.foreign_keys.push_back(DZ_TRY(declared_foreign_key(scope.schema, table, *op.foreign_key)));

  const ColumnDef& column = table.columns[position];
  const bool stored_generated = column.generated_kind == GeneratedKind::Stored;
  const bool has_rows = !DZ_TRY(table_is_empty(scope, table.name));
  if (has_rows && (stored_generated || !column.nullable || column.check_expr || op.foreign_key)) {
    EvalSession session;
    session.cancel = scope.catalog.cancel_flag();
    const ColumnMap& names = table.ensure_column_map();
    const TableSchema* parent = nullptr;
    if (op.foreign_key) {
      const ForeignKeyConstraint& fk = table.foreign_keys.back();
      parent = fk.foreign_table == table.name ? &table : scope.schema.table(fk.foreign_table);
    }
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> rewritten;
    DZ_CHECK(for_each_full_row(scope, table, [&](ByteSpan key, std::vector<Value>& row) -> Result<void, SqlError> {
      Value& value = row[position];
      if (stored_generated) {
        Value computed = DZ_TRY(eval_stored_expr(**column.generated_expr, names, row, &session));
        value = DZ_TRY(coerce_to_column_type(std::move(computed), column.data_type, table.is_strict()));
        rewritten.emplace_back(std::vector<uint8_t>(key.begin(), key.end()), DZ_TRY(encode_full_row(table, row)));
      }
      if (value.is_null() && !column.nullable) return fail(SqlError::not_null_violation(column.name));
      if (column.check_expr) {
        const Value passed = DZ_TRY(eval_stored_expr(**column.check_expr, names, row, &session));
        if (passed.is(ValueKind::Boolean) && !passed.as_bool()) {
          return fail(SqlError::check_violation(column.check_name ? *column.check_name : column.name));
        }
      }
      if (parent != nullptr && !value.is_null()) {
        const ForeignKeyConstraint& fk = table.foreign_keys.back();
        const Value one[] = {value};
        if (!DZ_TRY(parent_has_key(scope, *parent, fk, one))) {
          return fail(SqlError::foreign_key_violation(parent->name));
        }
      }
      return {};
    }));
    for (const auto& [key, row] : rewritten) DZ_TRY(scope.catalog.table_insert(table.name, key, row, false));
  }
  DZ_CHECK(note_table_rewritten(scope, table.name));
  DZ_CHECK(store_and_register(scope, std::move(table)));
  DZ_TRY(resolve_constraint_indexes(scope.catalog, scope.schema));
  return ExecutionResult::empty();
}

}  // namespace dz::sql::ddl
