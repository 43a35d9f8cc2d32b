// ALTER TABLE ... DROP COLUMN. The column's cell stays in stored rows as a
// dropped slot; the definition forgets it and every later column moves one
// position down. A column that a key, a constraint or a generated column
// still needs is refused; indexes over it go with it.
#include <algorithm>

#include "sql/ddl/alter_table.hpp"
#include "sql/ddl/catalog_edits.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/foreign_keys.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql::ddl {

namespace {

bool reads(const Expr& e, const TableSchema& table, size_t position) {
  const std::vector<size_t> refs = collect_column_refs_sorted(e, table.columns);
  return std::find(refs.begin(), refs.end(), position) != refs.end();
}

bool index_reads(const IndexDef& index, const TableSchema& table, size_t position) {
  for (const IndexKeyItem& item : index.keys) {
    if (const auto* ck = std::get_if<ColumnKey>(&item)) {
      if (ck->position == position) return true;
    } else if (reads(*std::get<ExpressionKey>(item).expr, table, position)) {
      return true;
    }
  }
  if (index.predicate_expr && reads(**index.predicate_expr, table, position)) return true;
  return u16_slice_contains(index.ann_filter_cols, position);
}

bool names_column(const std::vector<std::string>& names, const std::string& column) {
  for (const std::string& n : names) {
    if (str_eq_ignore_ascii_case(n, column)) return true;
  }
  return false;
}

// What still needs the column, if anything.
std::optional<std::string> column_user(const Schema& schema, const TableSchema& table, size_t position) {
  const std::string& name = table.columns[position].name;
  for (const ColumnDef& c : table.columns) {
    if (c.position == position) continue;
    if (c.check_expr && reads(**c.check_expr, table, position)) return "the CHECK constraint of column '" + c.name + "'";
    if (c.generated_expr && reads(**c.generated_expr, table, position)) return "generated column '" + c.name + "'";
  }
  for (const TableCheckConstraint& check : table.check_constraints) {
    if (reads(*check.expr, table, position)) return "CHECK constraint '" + (check.name ? *check.name : check.sql) + "'";
  }
  for (const ForeignKeyConstraint& fk : table.foreign_keys) {
    if (u16_slice_contains(fk.columns, position)) return "a foreign key of '" + table.name + "'";
    if (foreign_key_parent(schema, table, fk) == &table && names_column(fk.referred_columns, name)) {
      return "a foreign key of '" + table.name + "'";
    }
  }
  for (const auto& [key, child] : schema.tables) {
    if (&child == &table) continue;
    for (const ForeignKeyConstraint& fk : child.foreign_keys) {
      if (foreign_key_parent(schema, child, fk) == &table && names_column(fk.referred_columns, name)) {
        return "a foreign key of '" + child.name + "'";
      }
    }
  }
  return std::nullopt;
}

uint16_t shifted(uint16_t position, size_t dropped) {
  return position > dropped ? static_cast<uint16_t>(position - 1) : position;
}

}  // namespace

Result<ExecutionResult, SqlError> drop_column(DdlScope& scope, TableSchema table, const alter::DropColumn& op) {
  const std::optional<uint16_t> found = table.find_column(op.name);
  if (!found) {
    if (op.if_exists) return ExecutionResult::empty();
    return fail(SqlError::column_not_found(op.name));
  }
  const size_t p = *found;
  const std::string name = table.columns[p].name;
  if (u16_slice_contains(table.primary_key, p)) {
    return fail(SqlError::unsupported("cannot drop column '" + name + "': it is part of the primary key"));
  }
  const TableSchema* current = scope.schema.table(table.name);
  if (auto user = column_user(scope.schema, current != nullptr ? *current : table, p)) {
    return fail(SqlError::unsupported("cannot drop column '" + name + "': " + *user + " reads it"));
  }
  DZ_CHECK(note_table_rewritten(scope, table.name));
  std::vector<IndexDef> kept;
  for (IndexDef& index : table.indexes) {
    if (index_reads(index, table, p)) {
      DZ_CHECK(drop_tree_if_present(scope, index_tree_name(table.name, index.name)));
    } else {
      kept.push_back(std::move(index));
    }
  }
  table.indexes = std::move(kept);
  for (size_t v = 0; v < table.value_columns.size(); ++v) {
    if (table.value_columns[v] != p) continue;
    auto& dropped = table.dropped_positions;
    dropped.insert(std::upper_bound(dropped.begin(), dropped.end(), table.value_physical_positions[v]),
                   table.value_physical_positions[v]);
  }
  table.columns.erase(table.columns.begin() + static_cast<ptrdiff_t>(p));
  for (size_t i = 0; i < table.columns.size(); ++i) table.columns[i].position = static_cast<uint16_t>(i);
  for (uint16_t& k : table.primary_key) k = shifted(k, p);
  for (IndexDef& index : table.indexes) {
    for (IndexKeyItem& item : index.keys) {
      if (auto* ck = std::get_if<ColumnKey>(&item)) ck->position = shifted(ck->position, p);
    }
    for (uint16_t& c : index.ann_filter_cols) c = shifted(c, p);
  }
  for (ForeignKeyConstraint& fk : table.foreign_keys) {
    for (uint16_t& c : fk.columns) c = shifted(c, p);
  }
  const uint8_t strict = table.strict;
  table = DZ_TRY(build_column_layout(std::move(table)));
  table.strict = strict;
  DZ_CHECK(store_and_register(scope, std::move(table)));
  DZ_TRY(resolve_constraint_indexes(scope.catalog, scope.schema));
  return ExecutionResult::empty();
}

}  // namespace dz::sql::ddl
