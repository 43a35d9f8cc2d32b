#include "sql/connection/dispatch.hpp"

#include <utility>

#include "sql/connection/catalog_access.hpp"
#include "sql/connection/commit.hpp"
#include "sql/connection/concurrent_ddl.hpp"
#include "sql/connection/deferred_fk.hpp"
#include "sql/connection/explain_analyze.hpp"
#include "sql/connection/statement_kinds.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/names.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "sql/access/explain.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/ddl/alter_table.hpp"
#include "sql/ddl/index_ddl.hpp"
#include "sql/ddl/matview_ddl.hpp"
#include "sql/ddl/table_ddl.hpp"
#include "sql/ddl/trigger_ddl.hpp"
#include "sql/ddl/view_ddl.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/write/insert_executor.hpp"
#include "sql/write/nested_statement.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

namespace {

using K = Statement::Kind;

const char* kind_label(K k) {
  switch (k) {
    case K::CreateTable: return "CREATE TABLE";
    case K::DropTable: return "DROP TABLE";
    case K::CreateIndex: return "CREATE INDEX";
    case K::DropIndex: return "DROP INDEX";
    case K::CreateView: return "CREATE VIEW";
    case K::DropView: return "DROP VIEW";
    case K::CreateMaterializedView: return "CREATE MATERIALIZED VIEW";
    case K::RefreshMaterializedView: return "REFRESH MATERIALIZED VIEW";
    case K::DropMaterializedView: return "DROP MATERIALIZED VIEW";
    case K::Reindex: return "REINDEX";
    case K::CreateTrigger: return "CREATE TRIGGER";
    case K::DropTrigger: return "DROP TRIGGER";
    case K::AlterTable: return "ALTER TABLE";
    case K::Insert: return "INSERT";
    case K::Select: return "SELECT";
    case K::Update: return "UPDATE";
    case K::Delete: return "DELETE";
    case K::Truncate: return "TRUNCATE";
    case K::Explain: return "EXPLAIN";
    default: return "this statement";
  }
}

// The executors of this statement kind are not part of this build.
SqlError executor_missing(K k) { return SqlError::unsupported(std::string(kind_label(k)) + " is not available"); }

bool cancelled(const CancelFlag& flag) { return flag.is_cancelled(); }

// A tree's entry count for EXPLAIN; none when the tree does not exist.
template <class Count>
Result<std::optional<uint64_t>, SqlError> entry_count_or_none(Count&& count) {
  auto n = count();
  if (n) return std::optional<uint64_t>(*n);
  if (n.error().is(storage::StorageErrorKind::TableNotFound)) return std::optional<uint64_t>();
  return fail(SqlError(std::move(n).error()));
}

// The plan; under ANALYZE the inner statement then runs in the same
// transaction and its measurements go on the plan's top line.
Result<ExecutionResult, SqlError> explain_in_write_txn(core::DatabaseHandle& db, txn::WriteTxn& txn, Schema& schema,
                                                       const stmt::Explain& e, Params params) {
  const ExplainContext ctx{schema,
                           [&txn](std::string_view tree) {
                             return entry_count_or_none([&] { return txn.table_entry_count(tree); });
                           },
                           false, false};
  ExecutionResult plan(DZ_TRY(explain_statement(ctx, *e.inner)));
  if (!e.analyze) return plan;
  AnalyzeProbe probe(txn::register_thread_scope(db.manager().id()));
  const ExecutionResult inner = DZ_TRY(dispatch_write(db, txn, schema, *e.inner, params));
  append_analyze_suffix(plan, std::move(probe).finish(inner));
  return plan;
}

Result<ExecutionResult, SqlError> explain_on_snapshot(core::DatabaseHandle& db, txn::ReadTxn& snapshot, Schema& schema,
                                                      const stmt::Explain& e) {
  const ExplainContext ctx{schema,
                           [&snapshot](std::string_view tree) {
                             return entry_count_or_none([&]() -> Result<uint64_t, storage::StorageError> {
                               auto d = DZ_TRY(snapshot.resolve_table(tree));
                               return d.entry_count;
                             });
                           },
                           !snapshot.has_overlay()};
  ExecutionResult plan(DZ_TRY(explain_statement(ctx, *e.inner)));
  if (!e.analyze) return plan;
  // Registered through the snapshot, so scans on worker threads count too.
  AnalyzeProbe probe(snapshot.refresh_scope_cells());
  const ExecutionResult inner = DZ_TRY(dispatch_read(db, snapshot, schema, *e.inner));
  append_analyze_suffix(plan, std::move(probe).finish(inner));
  return plan;
}

// A materialized view's query reads through the write transaction, so it
// sees what the transaction wrote before it.
ddl::QueryRunner matview_query_runner(txn::WriteTxn& txn, const Schema& schema) {
  return [&txn, &schema](const SelectQuery& query) -> Result<QueryResult, SqlError> {
    const CancelFlag cancel = txn.cancel_token();
    const CteMap no_ctes;
    const SelectContext<txn::WriteTxn> ctx{txn, schema, no_ctes, &cancel};
    ExecutionResult executed = DZ_TRY(execute_query(ctx, query));
    if (!executed.is_query()) return fail(SqlError::plan("expected Query result"));
    return std::move(executed).take_query();
  };
}

}  // namespace

std::optional<SqlError> failure_mark_error(const txn::WriteTxn& txn) {
  using S = txn::WriteTxn::State;
  switch (txn.state()) {
    case S::Healthy: return std::nullopt;
    case S::Interrupted: return SqlError::interrupted();
    case S::TxnIdExhausted: return SqlError(storage::StorageError(storage::StorageErrorKind::TxnIdExhausted));
    case S::Failed: return SqlError(storage::StorageError(storage::StorageErrorKind::TransactionFailed));
  }
  return std::nullopt;
}

void mark_after_failure(txn::WriteTxn& txn, uint64_t operation_count, const SqlError& error) {
  if (txn.operation_count() == operation_count || txn.state() != txn::WriteTxn::State::Healthy) return;
  txn.mark_failure(error.is_interrupted() ? storage::StorageError(storage::StorageErrorKind::Interrupted)
                                          : storage::StorageError(storage::StorageErrorKind::TransactionFailed));
}

std::optional<SqlError> legacy_recovery_refusal(const Schema& schema, const Statement& stmt) {
  if (!schema.legacy_volatile_note || allowed_in_legacy_recovery(stmt)) return std::nullopt;
  return SqlError::unsupported(legacy_recovery_message(*schema.legacy_volatile_note));
}

Result<ExecutionResult, SqlError> dispatch_write(core::DatabaseHandle& db, txn::WriteTxn& txn, Schema& schema,
                                                 const Statement& stmt, Params params) {
  if (auto refusal = legacy_recovery_refusal(schema, stmt)) return fail(std::move(*refusal));
  if (auto marked = failure_mark_error(txn)) return fail(std::move(*marked));
  if (cancelled(txn.cancel_token())) return fail(SqlError::interrupted());
  const uint64_t operations = txn.operation_count();
  const CancelFlag cancel = txn.cancel_token();
  const WriteContext ctx{txn, schema, params, datetime_session_time_zone(), &cancel};
  WriteTxnCatalog catalog(txn, db.manager().id());
  ddl::DdlScope scope{catalog, schema, matview_query_runner(txn, schema)};
  Result<ExecutionResult, SqlError> result = [&]() -> Result<ExecutionResult, SqlError> {
    switch (stmt.kind()) {
      case K::CreateTable: return ddl::create_table(scope, std::get<CreateTableStmt>(stmt.v));
      case K::DropTable: return ddl::drop_table(scope, std::get<DropTableStmt>(stmt.v));
      case K::CreateIndex: return ddl::create_index_statement(scope, std::get<CreateIndexStmt>(stmt.v));
      case K::DropIndex: return ddl::drop_index(scope, std::get<DropIndexStmt>(stmt.v));
      case K::CreateView: return ddl::create_view(scope, std::get<CreateViewStmt>(stmt.v));
      case K::DropView: return ddl::drop_view(scope, std::get<DropViewStmt>(stmt.v));
      case K::CreateMaterializedView:
        return ddl::create_matview(scope, *std::get<Box<CreateMatviewStmt>>(stmt.v));
      case K::RefreshMaterializedView:
        return ddl::refresh_matview_statement(scope, std::get<RefreshMatviewStmt>(stmt.v));
      case K::DropMaterializedView: return ddl::drop_matview(scope, std::get<DropMatviewStmt>(stmt.v));
      case K::Reindex: return ddl::reindex(scope, std::get<ReindexTarget>(stmt.v));
      case K::CreateTrigger: return ddl::create_trigger(scope, *std::get<Box<CreateTriggerStmt>>(stmt.v));
      case K::DropTrigger: return ddl::drop_trigger(scope, std::get<DropTriggerStmt>(stmt.v));
      case K::AlterTable: return ddl::alter_table_statement(scope, std::get<AlterTableStmt>(stmt.v));
      case K::Truncate: return ddl::truncate_statement(scope, std::get<TruncateStmt>(stmt.v));
      case K::Insert: return dispatch_insert(db, txn, schema, std::get<InsertStmt>(stmt.v), params);
      case K::Select:
        return run_with_ctes(ctx, std::get<SelectQuery>(stmt.v), nullptr);
      case K::Update:
        if (write_services().execute_update == nullptr) return fail(executor_missing(K::Update));
        return write_services().execute_update(ctx, std::get<UpdateStmt>(stmt.v), nullptr);
      case K::Delete:
        if (write_services().execute_delete == nullptr) return fail(executor_missing(K::Delete));
        return write_services().execute_delete(ctx, std::get<DeleteStmt>(stmt.v), nullptr);
      case K::Begin:
      case K::Commit:
      case K::Rollback:
      case K::Savepoint:
      case K::ReleaseSavepoint:
      case K::RollbackTo:
      case K::SetTimezone: return fail(SqlError::unsupported("nested transaction control"));
      case K::Explain: return explain_in_write_txn(db, txn, schema, std::get<stmt::Explain>(stmt.v), params);
      default: return fail(executor_missing(stmt.kind()));
    }
  }();
  if (result && statement_is_ddl(stmt)) {
    if (auto current = mark_catalog_current(schema, catalog); !current) result = fail(std::move(current).error());
  }
  if (result && cancelled(txn.cancel_token())) result = fail(SqlError::interrupted());
  if (!result && statement_is_mutating(stmt)) mark_after_failure(txn, operations, result.error());
  return result;
}

Result<ExecutionResult, SqlError> dispatch_read(core::DatabaseHandle& db, txn::ReadTxn& snapshot, Schema& schema,
                                                const Statement& stmt) {
  if (auto refusal = legacy_recovery_refusal(schema, stmt)) return fail(std::move(*refusal));
  if (cancelled(db.cancel_token())) return fail(SqlError::interrupted());
  switch (stmt.kind()) {
    case K::Select: return run_select_readonly(db, snapshot, schema, std::get<SelectQuery>(stmt.v));
    case K::Begin:
    case K::Commit:
    case K::Rollback:
    case K::Savepoint:
    case K::ReleaseSavepoint:
    case K::RollbackTo:
    case K::SetTimezone: return fail(SqlError::unsupported("transaction / session control handled by Connection"));
    case K::Explain:
      if (std::get<stmt::Explain>(stmt.v).analyze && statement_is_mutating(stmt)) {
        return fail(SqlError::unsupported("EXPLAIN ANALYZE of a mutating statement inside a read-only transaction"));
      }
      return explain_on_snapshot(db, snapshot, schema, std::get<stmt::Explain>(stmt.v));
    default: return fail(SqlError::unsupported("cannot execute mutating statement inside a read-only transaction"));
  }
}

Result<ExecutionResult, SqlError> run_select_readonly(core::DatabaseHandle& db, txn::ReadTxn& snapshot, Schema& schema,
                                                      const SelectQuery& query) {
  for (const CteDefinition& c : query.ctes) {
    const auto k = c.body.kind();
    if (k == SelectBody::Kind::Insert || k == SelectBody::Kind::Update || k == SelectBody::Kind::Delete) {
      return fail(SqlError::unsupported("DML CTE bodies require an active write transaction"));
    }
  }
  const CancelFlag cancel = db.cancel_token();
  const CteMap no_ctes;
  const SelectContext<txn::ReadTxn> ctx{snapshot, schema, no_ctes, &cancel};
  return execute_query(ctx, query);
}

Result<ExecutionResult, SqlError> run_select_stmt_readonly(core::DatabaseHandle& db, txn::ReadTxn& snapshot,
                                                           const Schema& schema, const SelectStmt& stmt) {
  const CancelFlag cancel = db.cancel_token();
  const CteMap no_ctes;
  const SelectContext<txn::ReadTxn> ctx{snapshot, schema, no_ctes, &cancel};
  return execute_select(ctx, stmt);
}

Result<ExecutionResult, SqlError> dispatch_insert(core::DatabaseHandle&, txn::WriteTxn& txn, Schema& schema,
                                                  const InsertStmt& stmt, Params params) {
  if (schema.legacy_volatile_note) {
    return fail(SqlError::unsupported(legacy_recovery_message(*schema.legacy_volatile_note)));
  }
  if (auto marked = failure_mark_error(txn)) return fail(std::move(*marked));
  if (cancelled(txn.cancel_token())) return fail(SqlError::interrupted());
  const uint64_t operations = txn.operation_count();
  const CancelFlag cancel = txn.cancel_token();
  const WriteContext ctx{txn, schema, params, datetime_session_time_zone(), &cancel};
  InsertScratchLease scratch;
  Result<ExecutionResult, SqlError> result = execute_insert(ctx, stmt, scratch.get(), nullptr);
  if (result && cancelled(txn.cancel_token())) {
    result = fail(SqlError::interrupted());
  }
  if (!result) mark_after_failure(txn, operations, result.error());
  return result;
}

Result<ExecutionResult, SqlError> dispatch_standalone(core::DatabaseHandle& db, Schema& schema, const Statement& stmt,
                                                      Params params) {
  if (cancelled(db.cancel_token())) return fail(SqlError::interrupted());
  if (const auto* index = std::get_if<CreateIndexStmt>(&stmt.v); index != nullptr && index->concurrently) {
    return create_index_concurrently(db, schema, *index);
  }
  if (const auto* refresh = std::get_if<RefreshMatviewStmt>(&stmt.v); refresh != nullptr && refresh->concurrently) {
    return refresh_matview_concurrently(db, schema, *refresh);
  }
  if (!statement_is_mutating(stmt)) {
    txn::ReadTxn snapshot = db.begin_read();
    DZ_TRY(load_schema_cached(schema, db, snapshot, db.cancel_token()));
    return dispatch_read(db, snapshot, schema, stmt);
  }
  auto began = db.begin_write();
  if (!began) return fail(SqlError(std::move(began).error()));
  txn::WriteTxn txn = std::move(*began);
  auto loaded = load_schema_for_write(schema, db, txn);
  if (!loaded) return fail(std::move(loaded).error());
  std::optional<SchemaSnapshot> full;
  if (auto* resolved = std::get_if<ConstraintIndexesResolved>(&*loaded)) full = std::move(resolved->before);
  if (!full && statement_is_ddl(stmt)) full = schema.snapshot();
  SchemaCells cells = schema.snapshot_cells();
  auto restore = [&] {
    if (full) {
      schema.restore(std::move(*full));
    } else {
      schema.restore_cells(std::move(cells));
    }
  };
  auto result = dispatch_write(db, txn, schema, stmt, params);
  if (!result) {
    restore();
    return result;
  }
  if (auto checked = check_deferred_foreign_keys(txn, schema); !checked) {
    restore();
    return fail(std::move(checked).error());
  }
  if (auto committed = commit_write_txn(std::move(txn), schema); !committed) {
    restore();
    return fail(std::move(committed).error());
  }
  return result;
}

void register_temp_alias(Schema& schema, std::string_view name, std::string physical) {
  schema.register_temp_alias(name, std::move(physical));
}

std::optional<std::string> forget_temp_alias(Schema& schema, std::string_view name) {
  auto it = schema.temp_aliases.find(fold_name(name));
  if (it == schema.temp_aliases.end()) return std::nullopt;
  std::string physical = std::move(it->second);
  schema.temp_aliases.erase(it);
  ++schema.generation;
  return physical;
}

}  // namespace dz::sql
