#include "sql/connection/concurrent_ddl.hpp"

#include <mutex>

#include "sql/connection/catalog_access.hpp"
#include "sql/connection/commit.hpp"
#include "sql/connection/deferred_fk.hpp"
#include "sql/connection/dispatch.hpp"
#include "sql/connection/statement_kinds.hpp"
#include "sql/ddl/catalog_edits.hpp"
#include "sql/ddl/index_ddl.hpp"
#include "sql/ddl/index_fill.hpp"
#include "sql/ddl/matview_ddl.hpp"
#include "sql/ddl/table_names.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"
#include "sql/schema/read_txn_catalog.hpp"
#include "sql/schema/table_record.hpp"
#include "sql/schema/write_txn_catalog.hpp"

namespace dz::sql {

namespace {

std::mutex g_hook_mutex;
std::function<void()> g_between_phases;

void between_phases() {
  std::function<void()> hook;
  {
    const std::lock_guard lock(g_hook_mutex);
    hook = g_between_phases;
  }
  if (hook) hook();
}

Result<void, SqlError> refuse_in_legacy_recovery(const Schema& schema) {
  if (schema.legacy_volatile_note) {
    return fail(SqlError::unsupported(legacy_recovery_message(*schema.legacy_volatile_note)));
  }
  return {};
}

// What the index build carries from the snapshot to the write transaction.
struct SnapshotRows {
  ddl::CollectedRows rows;
  uint64_t generation = 0;
};

Result<std::optional<SnapshotRows>, SqlError> read_index_rows(core::DatabaseHandle& db, Schema& schema,
                                                              const CreateIndexStmt& stmt, const CancelFlag& token) {
  txn::ReadTxn snapshot = db.begin_read();
  DZ_TRY(load_schema_cached(schema, db, snapshot, token));
  DZ_CHECK(refuse_in_legacy_recovery(schema));
  const TableSchema* table = DZ_TRY(ddl::indexable_table(schema, stmt.table_name));
  const std::string name = fold_name(stmt.index_name);
  if (ddl::table_of_index(schema, name) != nullptr) return std::optional<SnapshotRows>();
  const IndexDef index = DZ_TRY(ddl::create_index(stmt, *table, name));
  const IndexBuildContext ctx = DZ_TRY(build_index(*table, index, &token));
  ReadTxnCatalog catalog(snapshot, token);
  SnapshotRows carried{DZ_TRY(ddl::collect_index_rows(ctx, catalog, table->name)), snapshot.generation()};
  return std::optional<SnapshotRows>(std::move(carried));
}

// Undoes the write phase's Schema changes unless it committed.
class SchemaRestorer {
 public:
  explicit SchemaRestorer(Schema& schema) : schema_(schema), cells_(schema.snapshot_cells()) {}
  ~SchemaRestorer() {
    if (committed_) return;
    if (full_) {
      schema_.restore(std::move(*full_));
    } else {
      schema_.restore_cells(std::move(cells_));
    }
  }
  // The Schema before the load replaced it, or before a DDL change.
  void keep(SchemaSnapshot full) { full_ = std::move(full); }
  bool has_full() const { return full_.has_value(); }
  void committed() { committed_ = true; }

 private:
  Schema& schema_;
  SchemaCells cells_;
  std::optional<SchemaSnapshot> full_;
  bool committed_ = false;
};

Result<txn::WriteTxn, SqlError> begin_write_phase(core::DatabaseHandle& db, Schema& schema, SchemaRestorer& restore) {
  auto began = db.begin_write();
  if (!began) return fail(SqlError(std::move(began).error()));
  txn::WriteTxn txn = std::move(*began);
  ConstraintIndexOutcome loaded = DZ_TRY(load_schema_for_write(schema, db, txn));
  if (auto* resolved = std::get_if<ConstraintIndexesResolved>(&loaded)) restore.keep(std::move(resolved->before));
  DZ_CHECK(refuse_in_legacy_recovery(schema));
  return txn;
}

}  // namespace

void set_between_concurrent_phases_for_testing(std::function<void()> hook) {
  const std::lock_guard lock(g_hook_mutex);
  g_between_phases = std::move(hook);
}

Result<ExecutionResult, SqlError> create_index_concurrently(core::DatabaseHandle& db, Schema& schema,
                                                            const CreateIndexStmt& stmt) {
  const CancelFlag token = db.cancel_token();
  std::optional<SnapshotRows> carried = DZ_TRY(read_index_rows(db, schema, stmt, token));
  between_phases();

  SchemaRestorer restore(schema);
  txn::WriteTxn txn = DZ_TRY(begin_write_phase(db, schema, restore));
  if (!restore.has_full()) restore.keep(schema.snapshot());
  const TableSchema* found = DZ_TRY(ddl::indexable_table(schema, stmt.table_name));
  const std::string name = fold_name(stmt.index_name);
  if (ddl::table_of_index(schema, name) != nullptr) {
    if (stmt.if_not_exists) return ExecutionResult::empty();
    return fail(SqlError::index_already_exists(name));
  }
  TableSchema table = *found;
  table.indexes.push_back(DZ_TRY(ddl::create_index(stmt, table, name)));
  const IndexDef& index = table.indexes.back();
  const IndexBuildContext ctx = DZ_TRY(build_index(table, index, &token));
  WriteTxnCatalog catalog(txn, db.manager().id());
  ddl::DdlScope scope{catalog, schema};
  const std::string tree = index_tree_name(table.name, index.name);
  DZ_CHECK(ddl::note_table_rewritten(scope, table.name));
  DZ_CHECK(catalog.create_table(tree));
  // Another commit since the snapshot may have changed the rows.
  if (!carried || carried->generation != db.manager().generation()) {
    carried = SnapshotRows{DZ_TRY(ddl::collect_index_rows_in_txn(ctx, catalog, table.name)), 0};
  }
  DZ_CHECK(ddl::write_index_rows(ctx, catalog, tree, carried->rows));
  carried.reset();
  DZ_CHECK(ddl::store_and_register(scope, std::move(table)));
  DZ_CHECK(mark_catalog_current(schema, catalog));
  DZ_TRY(commit_write_txn(std::move(txn), schema));
  restore.committed();
  return ExecutionResult::empty();
}

Result<ExecutionResult, SqlError> refresh_matview_concurrently(core::DatabaseHandle& db, Schema& schema,
                                                               const RefreshMatviewStmt& stmt) {
  std::vector<uint8_t> captured_definition, captured_table;
  std::vector<Row> rows;
  {
    txn::ReadTxn snapshot = db.begin_read();
    DZ_TRY(load_schema_cached(schema, db, snapshot, db.cancel_token()));
    DZ_CHECK(refuse_in_legacy_recovery(schema));
    const MatviewDef* def = schema.matview(stmt.name);
    if (def == nullptr) return fail(SqlError::table_not_found(stmt.name));
    if (!def->populated) {
      return fail(SqlError::unsupported("REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used when the "
                                        "materialized view '" + stmt.name + "' is not populated"));
    }
    const TableSchema* storage = schema.table(def->backing_table);
    if (storage == nullptr) return fail(SqlError::table_not_found(def->backing_table));
    if (std::none_of(storage->indexes.begin(), storage->indexes.end(), [](const IndexDef& i) { return i.unique; })) {
      return fail(SqlError::unsupported("cannot refresh materialized view '" + stmt.name +
                                        "' concurrently — it requires a UNIQUE index"));
    }
    captured_definition = DZ_TRY(ddl::encode_matview_record(*def));
    captured_table = DZ_TRY(encode_table_schema(*storage));
    const Statement parsed = DZ_TRY(parse_sql(def->definition, true));
    if (parsed.kind() != Statement::Kind::Select) return fail(SqlError::unsupported("stored matview body is not SELECT"));
    const SelectQuery query = DZ_TRY(ddl::matview_body_select(std::get<SelectQuery>(parsed.v)));
    ExecutionResult result = DZ_TRY(run_select_readonly(db, snapshot, schema, query));
    if (result.is_query()) {
      const size_t width = result.query().columns.size();
      if (width > kMaxLogicalColumns) return fail(SqlError::invalid_value("schema exceeds 65535 logical columns"));
      if (width > kMaxStoredPhysicalColumns + 1) {
        return fail(SqlError::invalid_value("encoded row exceeds " + std::to_string(kMaxStoredPhysicalColumns) +
                                            " physical columns"));
      }
      rows = std::move(result.query().rows);
    }
  }
  between_phases();

  SchemaRestorer restore(schema);
  txn::WriteTxn txn = DZ_TRY(begin_write_phase(db, schema, restore));
  WriteTxnCatalog catalog(txn, db.manager().id());
  ddl::DdlScope scope{catalog, schema};
  ExecutionResult result =
      DZ_TRY(ddl::apply_concurrent_refresh(scope, fold_name(stmt.name), captured_definition, captured_table, rows));
  DZ_CHECK(check_deferred_foreign_keys(txn, schema));
  DZ_TRY(commit_write_txn(std::move(txn), schema));
  restore.committed();
  return result;
}

}  // namespace dz::sql
