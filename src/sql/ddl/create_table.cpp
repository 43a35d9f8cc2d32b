// CREATE TABLE: the definition from the statement, its tree, the trees of its
// UNIQUE constraints, its record, then the indexes its collated key or its
// foreign keys need.
#include <string>

#include "sql/ddl/catalog_edits.hpp"
#include "sql/ddl/table_ddl.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/foreign_keys.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql::ddl {

ColumnDef column_from_spec(const ColumnSpec& spec, size_t position) {
  ColumnDef c;
  c.name = spec.name;
  c.data_type = spec.data_type;
  c.nullable = spec.nullable;
  c.position = static_cast<uint16_t>(position);
  c.default_expr = spec.default_expr;
  c.default_sql = spec.default_sql;
  c.check_expr = spec.check_expr;
  c.check_sql = spec.check_sql;
  c.check_name = spec.check_name;
  c.generated_expr = spec.generated_expr;
  c.generated_sql = spec.generated_sql;
  c.generated_kind = spec.generated_kind;
  c.collation = spec.collation;
  return c;
}

namespace {

Result<void, SqlError> check_columns(const std::vector<ColumnDef>& columns) {
  for (size_t i = 0; i < columns.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (str_eq_ignore_ascii_case(columns[i].name, columns[j].name)) {
        return fail(SqlError::duplicate_column(columns[i].name));
      }
    }
  }
  // A generated column reads stored or given columns only: the evaluation
  // order of generated columns is not defined.
  for (const ColumnDef& c : columns) {
    if (!c.generated_expr) continue;
    for (size_t p : collect_column_refs_sorted(**c.generated_expr, columns)) {
      if (columns[p].generated_kind) return fail(SqlError::generated_column_reference(columns[p].name));
    }
  }
  return {};
}

Result<std::vector<uint16_t>, SqlError> key_positions(const std::vector<ColumnDef>& columns,
                                                      const std::vector<std::string>& names) {
  std::vector<uint16_t> out;
  for (const std::string& name : names) {
    std::optional<uint16_t> found;
    for (size_t i = 0; i < columns.size() && !found; ++i) {
      if (str_eq_ignore_ascii_case(columns[i].name, name)) found = static_cast<uint16_t>(i);
    }
    if (!found) return fail(SqlError::column_not_found(name));
    for (uint16_t p : out) {
      if (p == *found) return fail(SqlError::duplicate_column(columns[p].name));
    }
    out.push_back(*found);
  }
  return out;
}

// The unique constraints become B-tree indexes under the columns' own
// collations; the name carries the constraint name or its ordinal.
Result<std::vector<IndexDef>, SqlError> unique_indexes(const CreateTableStmt& stmt,
                                                       const std::vector<ColumnDef>& columns) {
  std::vector<IndexDef> out;
  for (size_t i = 0; i < stmt.unique_indices.size(); ++i) {
    const UniqueIndexDef& u = stmt.unique_indices[i];
    const std::vector<uint16_t> positions = DZ_TRY(key_positions(columns, u.columns));
    std::vector<Collation> collations;
    for (uint16_t p : positions) collations.push_back(effective_collation(columns[p]));
    std::string name = fold_name("__uq_" + stmt.name + "_" + (u.name ? *u.name : std::to_string(i)));
    for (const IndexDef& earlier : out) {
      if (earlier.name == name) return fail(SqlError::index_already_exists(name));
    }
    out.push_back(build_constraint_index_def(std::move(name), positions, std::move(collations), true, std::nullopt,
                                             std::nullopt));
  }
  return out;
}

}  // namespace

Result<ForeignKeyConstraint, SqlError> declared_foreign_key(const Schema& schema, const TableSchema& table,
                                                            const ForeignKeyDef& def) {
  ForeignKeyConstraint fk;
  fk.name = def.name;
  fk.columns = DZ_TRY(table.column_index(def.columns));
  fk.on_delete = def.on_delete;
  fk.on_update = def.on_update;
  fk.deferrable = def.deferrable;
  fk.initially_deferred = def.initially_deferred;
  const bool self = str_eq_ignore_ascii_case(def.foreign_table, table.name);
  const TableSchema* parent = self ? &table : schema.table(def.foreign_table);
  if (parent == nullptr) return fail(SqlError::table_not_found(def.foreign_table));
  fk.foreign_table = parent->name;
  fk.referred_columns = def.referred_columns;
  if (fk.referred_columns.empty()) {
    if (parent->primary_key.empty()) {
      return fail(SqlError::foreign_key_violation("there is no primary key for referenced table '" + parent->name +
                                                  "'"));
    }
    for (uint16_t p : parent->primary_key) fk.referred_columns.push_back(parent->columns[p].name);
  }
  const ResolvedForeignKey resolved = DZ_TRY(resolve_foreign_key(*parent, fk));
  // The referenced columns keep the names the parent stores, as the
  // referenced table does: the statement may spell them in another case.
  for (size_t i = 0; i < resolved.positions.size() && i < fk.referred_columns.size(); ++i) {
    fk.referred_columns[i] = parent->columns[resolved.positions[i]].name;
  }
  return fk;
}

Result<TableSchema, SqlError> table_definition(const Schema& schema, const CreateTableStmt& stmt) {
  if (stmt.columns.size() > kMaxLogicalColumns) {
    return fail(SqlError::invalid_value("schema exceeds 65535 logical columns"));
  }
  TableSchema parts;
  parts.name = stmt.name;
  for (size_t i = 0; i < stmt.columns.size(); ++i) parts.columns.push_back(column_from_spec(stmt.columns[i], i));
  DZ_CHECK(check_columns(parts.columns));
  parts.primary_key = DZ_TRY(key_positions(parts.columns, stmt.primary_key));
  for (uint16_t p : parts.primary_key) {
    ColumnDef& c = parts.columns[p];
    if (c.generated_kind) return fail(SqlError::unsupported("GENERATED column cannot be PRIMARY KEY"));
    c.nullable = false;
  }
  parts.check_constraints = stmt.check_constraints;
  parts.indexes = DZ_TRY(unique_indexes(stmt, parts.columns));
  TableSchema table = DZ_TRY(build_column_layout(std::move(parts)));
  if (stmt.strict) table.strict = kTableStrictFlag;
  DZ_CHECK(check_physical_column_count(table));
  // Foreign keys resolve against the finished definition, so that a table
  // may reference its own key or unique columns.
  std::vector<ForeignKeyConstraint> fks;
  for (const ForeignKeyDef& def : stmt.foreign_keys) fks.push_back(DZ_TRY(declared_foreign_key(schema, table, def)));
  table.foreign_keys = std::move(fks);
  return table;
}

Result<ExecutionResult, SqlError> create_table(DdlScope& scope, const CreateTableStmt& stmt) {
  // A view holds its name too: FROM would find it before the table.
  if (scope.schema.name_in_use(stmt.name) || scope.schema.view(stmt.name) != nullptr) {
    if (stmt.if_not_exists) return ExecutionResult::empty();
    return fail(SqlError::table_already_exists(stmt.name));
  }
  if (stmt.temporary) return fail(SqlError::unsupported("TEMP tables are created through the connection"));
  TableSchema table = DZ_TRY(table_definition(scope.schema, stmt));
  for (const IndexDef& index : table.indexes) {
    for (const auto& [key, other] : scope.schema.tables) {
      if (other.find_index(index.name) != nullptr) return fail(SqlError::index_already_exists(index.name));
    }
  }
  DZ_CHECK(scope.catalog.create_table(table.name));
  for (const IndexDef& index : table.indexes) DZ_CHECK(scope.catalog.create_table(index_tree_name(table.name, index.name)));
  DZ_CHECK(store_and_register(scope, std::move(table)));
  DZ_TRY(resolve_constraint_indexes(scope.catalog, scope.schema));
  return ExecutionResult::empty();
}

}  // namespace dz::sql::ddl
