#include "sql/ddl/matview_ddl.hpp"

#include <algorithm>
#include <chrono>

#include "sql/ddl/catalog_edits.hpp"
#include "sql/ddl/index_fill.hpp"
#include "sql/ddl/table_ddl.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/column_values.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"
#include "sql/schema/table_record.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/query_entry.hpp"

namespace dz::sql::ddl {

namespace {

uint64_t now_micros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Result<QueryResult, SqlError> run(DdlScope& scope, const SelectQuery& query) {
  if (!scope.run_query) return fail(SqlError::unsupported("materialized views need a query runner"));
  return scope.run_query(query);
}

// The storage table's columns: the query's own where they can be derived,
// else the result's names; an untyped column takes the type of its first
// non-NULL value.
Result<TableSchema, SqlError> storage_table(const Schema& schema, std::string_view name, const SelectQuery& query,
                                            const QueryResult* result) {
  std::optional<std::vector<ColumnDef>> derived = derive_query_columns(schema, CteMap(), query);
  TableSchema parts;
  parts.name = std::string(name);
  const size_t width = derived ? derived->size() : (result != nullptr ? result->columns.size() : 0);
  if (width > kMaxLogicalColumns) return fail(SqlError::invalid_value("schema exceeds 65535 logical columns"));
  for (size_t i = 0; i < width; ++i) {
    ColumnDef c;
    if (derived) {
      c.name = (*derived)[i].name;
      c.data_type = (*derived)[i].data_type;
      c.collation = (*derived)[i].collation;
    } else {
      c.name = result->columns[i];
    }
    if (result != nullptr && i < result->columns.size()) c.name = result->columns[i];
    c.position = static_cast<uint16_t>(i);
    if (c.data_type.is(ValueKind::Null) && result != nullptr) {
      for (const Row& row : result->rows) {
        if (i < row.size() && !row[i].is_null()) {
          c.data_type = row[i].data_type();
          break;
        }
      }
    }
    parts.columns.push_back(std::move(c));
  }
  TableSchema table = DZ_TRY(build_column_layout(std::move(parts)));
  DZ_CHECK(check_physical_column_count(table));
  return table;
}

// Replaces the storage table's rows (row i under key i) and rebuilds its
// indexes from them.
Result<void, SqlError> store_rows(DdlScope& scope, const TableSchema& table, const std::vector<Row>& rows) {
  DZ_CHECK(note_table_rewritten(scope, table.name));
  DZ_TRY(scope.txn().clear_table(table.name));
  for (const IndexDef& index : table.indexes) DZ_TRY(scope.txn().clear_table(index_tree_name(table.name, index.name)));
  std::vector<Value> cells(table.physical_to_logical.size());
  std::vector<uint8_t> key, encoded;
  const CancelFlag* cancel = scope.catalog.cancel_flag();
  for (size_t i = 0; i < rows.size(); ++i) {
    if ((i & 255) == 0 && cancel != nullptr && cancel->is_cancelled()) return fail(SqlError::interrupted());
    const Row& row = rows[i];
    if (row.size() != table.columns.size()) {
      return fail(SqlError::invalid_value("materialized view '" + table.name + "' returned " +
                                          std::to_string(row.size()) + " columns for a storage table of " +
                                          std::to_string(table.columns.size())));
    }
    for (size_t v = 0; v < table.value_columns.size(); ++v) {
      const ColumnDef& column = table.columns[table.value_columns[v]];
      Value value = row[table.value_columns[v]];
      if (!column.data_type.is(ValueKind::Null)) value = DZ_TRY(coerce_to_column_type(std::move(value), column.data_type, false));
      cells[table.value_physical_positions[v]] = std::move(value);
    }
    key.clear();
    encode_key_integer(key, static_cast<uint8_t>(KeyTag::Integer), static_cast<int64_t>(i));
    encoded.clear();
    DZ_CHECK(encode_row_into(cells, encoded));
    DZ_TRY(scope.catalog.table_insert(table.name, key, encoded, false));
  }
  for (const IndexDef& index : table.indexes) DZ_CHECK(fill_index_tree(scope, table, index));
  return {};
}

Result<void, SqlError> store_matview(DdlScope& scope, MatviewDef def) {
  const std::vector<uint8_t> record = DZ_TRY(encode_matview_record(def));
  const std::string key = fold_name(def.name);
  DZ_CHECK(put_catalog_record(scope, kMatviewsTree, key, record));
  scope.schema.matviews.insert_or_assign(key, std::move(def));
  scope.schema.mark_changed();
  return {};
}

Result<SelectQuery, SqlError> stored_query(const MatviewDef& def) {
  const Statement parsed = DZ_TRY(parse_sql(def.definition, true));
  if (parsed.kind() != Statement::Kind::Select) return fail(SqlError::unsupported("stored matview body is not SELECT"));
  return matview_body_select(std::get<SelectQuery>(parsed.v));
}

bool has_unique_index(const TableSchema& table) {
  for (const IndexDef& index : table.indexes) {
    if (index.unique) return true;
  }
  return false;
}

// The views whose query reads `name` in a FROM item or join.
std::vector<std::string> views_reading(const Schema& schema, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [key, view] : schema.views) {
    auto parsed = parse_sql(view.sql, true);
    if (!parsed || parsed->kind() != Statement::Kind::Select) continue;
    const SelectQuery& query = std::get<SelectQuery>(parsed->v);
    bool reads = select_body_references_name(query.body, name);
    for (const CteDefinition& item : query.ctes) reads = reads || select_body_references_name(item.body, name);
    if (reads) out.push_back(key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<SelectQuery, SqlError> matview_body_select(const SelectQuery& parsed) {
  for (const CteDefinition& item : parsed.ctes) {
    if (select_body_is_mutating(item.body)) {
      return fail(SqlError::unsupported("materialized view query cannot contain INSERT, UPDATE or DELETE"));
    }
  }
  return parsed;
}

Result<std::vector<uint8_t>, SqlError> encode_matview_record(const MatviewDef& def) { return encode_matview_def(def); }

Result<ExecutionResult, SqlError> create_matview(DdlScope& scope, const CreateMatviewStmt& stmt) {
  const std::string name = fold_name(stmt.name);
  if (scope.schema.name_in_use(name) || scope.schema.views.contains(name)) {
    if (stmt.if_not_exists) return ExecutionResult::empty();
    return fail(SqlError::table_already_exists(stmt.name));
  }
  const SelectQuery query = DZ_TRY(matview_body_select(*stmt.select_parsed));
  std::optional<QueryResult> result;
  if (stmt.with_data) result = DZ_TRY(run(scope, query));
  TableSchema table = DZ_TRY(storage_table(scope.schema, name, query, result ? &*result : nullptr));
  DZ_CHECK(scope.catalog.create_table(table.name));
  if (result) DZ_CHECK(store_rows(scope, table, result->rows));
  DZ_CHECK(store_and_register(scope, std::move(table)));
  MatviewDef def{name, stmt.select_sql, name, stmt.with_data, now_micros()};
  DZ_CHECK(store_matview(scope, std::move(def)));
  return ExecutionResult::empty();
}

Result<ExecutionResult, SqlError> refresh_matview_statement(DdlScope& scope, const RefreshMatviewStmt& stmt) {
  const std::string name = fold_name(stmt.name);
  auto it = scope.schema.matviews.find(name);
  if (it == scope.schema.matviews.end()) return fail(SqlError::table_not_found(stmt.name));
  MatviewDef def = it->second;
  const TableSchema* stored = scope.schema.tables.contains(fold_name(def.backing_table))
                                  ? &scope.schema.tables.at(fold_name(def.backing_table))
                                  : nullptr;
  if (stored == nullptr) return fail(SqlError::table_not_found(def.backing_table));
  if (stmt.concurrently) {
    if (!def.populated) {
      return fail(SqlError::unsupported("REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used when the "
                                        "materialized view '" + stmt.name + "' is not populated"));
    }
    if (!has_unique_index(*stored)) {
      return fail(SqlError::unsupported("cannot refresh materialized view '" + stmt.name +
                                        "' concurrently — it requires a UNIQUE index"));
    }
  }
  const TableSchema table = *stored;
  const SelectQuery query = DZ_TRY(stored_query(def));
  const QueryResult result = DZ_TRY(run(scope, query));
  DZ_CHECK(store_rows(scope, table, result.rows));
  if (!def.populated) {
    def.populated = true;
    DZ_CHECK(store_matview(scope, std::move(def)));
  }
  return ExecutionResult::empty();
}

Result<ExecutionResult, SqlError> apply_concurrent_refresh(DdlScope& scope, std::string_view name,
                                                           std::span<const uint8_t> captured_definition,
                                                           std::span<const uint8_t> captured_table,
                                                           const std::vector<Row>& rows) {
  const SqlError changed = SqlError::invalid_value("materialized view definition changed during concurrent refresh");
  auto it = scope.schema.matviews.find(fold_name(name));
  if (it == scope.schema.matviews.end()) return fail(changed);
  const std::vector<uint8_t> definition = DZ_TRY(encode_matview_record(it->second));
  auto stored = scope.schema.tables.find(fold_name(it->second.backing_table));
  if (stored == scope.schema.tables.end()) return fail(changed);
  const std::vector<uint8_t> table_record = DZ_TRY(encode_table_schema(stored->second));
  if (!std::ranges::equal(definition, captured_definition) || !std::ranges::equal(table_record, captured_table)) {
    return fail(changed);
  }
  if (!has_unique_index(stored->second)) {
    return fail(SqlError::unsupported("cannot refresh materialized view '" + std::string(name) +
                                      "' concurrently — it requires a UNIQUE index"));
  }
  const TableSchema table = stored->second;
  DZ_CHECK(store_rows(scope, table, rows));
  return ExecutionResult::empty();
}

Result<ExecutionResult, SqlError> drop_matview(DdlScope& scope, const DropMatviewStmt& stmt) {
  const std::string name = fold_name(stmt.name);
  auto it = scope.schema.matviews.find(name);
  if (it == scope.schema.matviews.end()) {
    if (stmt.if_exists) return ExecutionResult::empty();
    return fail(SqlError::table_not_found(stmt.name));
  }
  const std::vector<std::string> readers = views_reading(scope.schema, name);
  if (!readers.empty() && !stmt.cascade) {
    return fail(SqlError::unsupported("cannot drop materialized view '" + stmt.name + "': view '" + readers.front() +
                                      "' depends on it"));
  }
  for (const std::string& view : readers) {
    if (auto triggers = scope.schema.triggers.find(view); triggers != scope.schema.triggers.end()) {
      for (const TriggerDef& t : triggers->second) DZ_CHECK(delete_catalog_record(scope, kTriggersTree, t.name));
      scope.schema.triggers.erase(triggers);
    }
    DZ_CHECK(delete_catalog_record(scope, kViewsTree, view));
    scope.schema.views.erase(view);
  }
  const std::string backing = it->second.backing_table;
  DZ_CHECK(delete_catalog_record(scope, kMatviewsTree, name));
  scope.schema.matviews.erase(name);
  scope.schema.mark_changed();
  if (scope.schema.tables.contains(fold_name(backing))) DZ_CHECK(drop_table_by_name(scope, backing));
  return ExecutionResult::empty();
}

}  // namespace dz::sql::ddl
