// One SQL session on one open database: the loaded catalog, the transaction
// slot with its savepoints, the session time zone, the TEMP tables and the
// statement cache. Every caller of the SQL engine (the Python Database, the
// memory engine, the shell) runs SQL through a Connection.
//
// A statement outside an explicit transaction owns its transaction: a read
// snapshot, or the database's single write transaction when it writes,
// committed (after the deferred foreign-key checks) or abandoned before the
// call returns. BEGIN opens an explicit transaction that the following
// statements share until COMMIT or ROLLBACK.
//
// Threads: a Connection has no lock. Requires: one thread at a time uses it
// (the callers serialise, e.g. the Python layer under its connection lock).
// Nested use on one thread (a callback calling back in) stops the process.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "core/database.hpp"
#include "sql/compiled/compile_statement.hpp"
#include "sql/connection/borrow_flag.hpp"
#include "sql/connection/session_zone.hpp"
#include "sql/connection/statement_cache.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// The outcome of a script: the results of the statements that completed, in
// order, and the error of the one that failed (or of the parse).
struct ScriptResult {
  std::vector<ExecutionResult> results;
  std::optional<SqlError> error;
};

// One statement of a recovery batch.
struct RecoveryStatement {
  std::string sql;
  std::vector<Value> params;
};

// The connection's transaction: none, the write transaction or a read
// snapshot (an explicit one, or the one a running statement owns).
class TxnSlot {
 public:
  enum class Kind : uint8_t { None, Write, Read };
  using Content = std::variant<std::monostate, txn::WriteTxn, txn::ReadTxn>;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool empty() const { return v_.index() == 0; }
  txn::WriteTxn* write() { return std::get_if<txn::WriteTxn>(&v_); }
  const txn::WriteTxn* write() const { return std::get_if<txn::WriteTxn>(&v_); }
  txn::ReadTxn* read() { return std::get_if<txn::ReadTxn>(&v_); }
  const txn::ReadTxn* read() const { return std::get_if<txn::ReadTxn>(&v_); }

  // Requires: empty().
  void put(txn::WriteTxn w) { v_.emplace<txn::WriteTxn>(std::move(w)); }
  void put(txn::ReadTxn r) { v_.emplace<txn::ReadTxn>(std::move(r)); }
  // Moves the content out, leaving the slot empty.
  Content take();
  // Releases what the slot holds: a write transaction is abandoned, a
  // snapshot released.
  void clear() { v_.emplace<std::monostate>(); }

 private:
  Content v_;
};

// What a savepoint captured at the first mutation after it.
struct SavepointCapture {
  SchemaSnapshot schema;
  txn::Savepoint txn_savepoint;
  size_t temp_count = 0;
};

struct SavepointEntry {
  SessionZone zone;
  SessionZone commit_zone;
  std::optional<SavepointCapture> captured;
  std::string name;
};

// What persisting an ANN index stored.
struct AnnSegmentManifest {
  std::array<uint8_t, 32> segment_b3{};
  std::array<uint8_t, 32> content_fingerprint{};
  uint64_t n = 0;
  uint32_t chunk_count = 0;
  uint16_t dim = 0;
  uint8_t metric_tag = 0;
};

struct AnnCacheStatus {
  bool loaded = false;
  std::array<uint8_t, 32> segment_b3{};  // loaded
  std::optional<std::string> refusal;    // built: why a persisted segment was not used
  uint64_t generation = 0;
};

// Tests only: runs after persisting built its index, before the write
// transaction begins (another connection may commit there).
void set_persist_ann_build_hook(std::function<void()> hook);

class Connection {
 public:
  // Opens a session: drains queued TEMP drops, loads the catalog from a
  // read snapshot (building missing constraint indexes when needed) and
  // queues the TEMP tables of connections that no longer exist.
  static Result<std::unique_ptr<Connection>, SqlError> open(std::shared_ptr<core::DatabaseHandle> db);
  // Closing abandons an open transaction and drops (or queues) the TEMP
  // tables this connection created.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // ---- statements ----
  // One statement without parameters, with the SHOW rewrites and the
  // literal INSERT fast path.
  Result<ExecutionResult, SqlError> execute(std::string_view sql);
  // One statement with positional parameters ($1 is params[0]).
  Result<ExecutionResult, SqlError> execute_params(std::string_view sql, std::span<const Value> params);
  // The same road through the statement cache; what the memory engine calls.
  Result<ExecutionResult, SqlError> execute_prepared(std::string_view sql, std::span<const Value> params);
  // Any statement, its outcome as rows: a count becomes one "rows_affected"
  // row, nothing becomes no columns. Inside a read-budget scope only
  // read-only SELECTs run (bounded mode).
  Result<QueryResult, SqlError> query(std::string_view sql, std::span<const Value> params);
  // Read-only SELECTs only (EXPLAIN refused too); anything else fails with
  // "bounded queries accept read-only SELECT statements only" and runs
  // nothing.
  Result<QueryResult, SqlError> query_read_only(std::string_view sql, std::span<const Value> params);
  // `;`-separated statements, each run on its own (no script transaction);
  // stops at the first error; a text that does not parse runs nothing.
  ScriptResult execute_script(std::string_view sql);
  // INSERT, UPDATE and DELETE in one write transaction that no cancellation
  // interrupts; all or nothing.
  Result<ExecutionResult, SqlError> execute_recovery(std::string_view sql, std::span<const Value> params);
  Result<std::vector<ExecutionResult>, SqlError> execute_recovery_batch(std::span<const RecoveryStatement> statements);

  // ---- catalog ----
  // Table names of the loaded catalog, in its map's order (not refreshed).
  std::vector<std::string> tables() const;
  std::optional<TableSchema> table_schema(std::string_view name) const;
  // Reloads the catalog if it changed; nothing inside a transaction.
  Result<void, SqlError> refresh_schema();

  // ---- ANN indexes ----
  // Builds the ANN index of a VECTOR column from a snapshot and stores it as
  // the table's persisted segment in one write transaction; fails with a
  // retry message when the table changed meanwhile.
  Result<AnnSegmentManifest, SqlError> persist_ann_index(std::string_view table, std::string_view column);
  // How the column's cached ANN index is served; none when nothing is cached.
  Result<std::optional<AnnCacheStatus>, SqlError> ann_cache_status(std::string_view table, std::string_view column);

  // ---- state ----
  // An explicit transaction (BEGIN ... COMMIT/ROLLBACK) is open.
  bool in_transaction() const { return !txn_.empty() && !in_statement_txn_; }
  // The explicit transaction is BEGIN READ ONLY.
  bool in_read_only_transaction() const { return in_transaction() && txn_.kind() == TxnSlot::Kind::Read; }
  // The commit whose state the next statement sees, when it sees exactly
  // one: the newest commit outside a transaction or in a write transaction
  // that has changed nothing yet, an explicit snapshot's own. None while a
  // write transaction holds changes or a snapshot carries an overlay.
  std::optional<uint64_t> committed_view_generation() const;
  const SessionZone& session_zone() const { return session_zone_; }
  const Schema& schema() const { return schema_; }
  uint64_t connection_id() const { return connection_id_; }
  const std::vector<std::string>& temp_tables() const { return temp_tables_; }
  const std::shared_ptr<core::DatabaseHandle>& database() const { return db_; }
  // Statements cancel through the database's token in force on the calling
  // thread: `DatabaseHandle::set_cancel` or a `core::ScopedCancel`.
  CancelFlag cancel_token() const { return db_->cancel_token(); }
  const StatementCache& statement_cache() const { return cache_; }
  // The compiled fast paths switched off (all on by default; `open` reads
  // the comma list in DADIDAZOD_DEBUG_NO_COMPILE).
  void set_compile_switches(CompileSwitches switches) { compile_switches_ = switches; }
  const CompileSwitches& compile_switches() const { return compile_switches_; }

 private:
  explicit Connection(std::shared_ptr<core::DatabaseHandle> db);

  using Params = std::span<const Value>;
  using Outcome = Result<ExecutionResult, SqlError>;

  // Entry points with the borrow already taken.
  Outcome execute_prepared_locked(std::string_view sql, Params params);
  Result<std::pair<std::shared_ptr<const Statement>, uint64_t>, SqlError> prepare(std::string_view sql);
  Result<QueryResult, SqlError> query_bounded(std::string_view sql, Params params,
                                              std::shared_ptr<txn::ReadBudget> budget);
  std::optional<Outcome> try_literal_insert(std::string_view sql);

  // The statement-owned transaction or the explicit route.
  Outcome run_statement(const Statement& stmt, Params params);
  // The guard every statement passes on its way to execution.
  Outcome run_in_explicit_txn(const Statement& stmt, bool control, Params params);
  Outcome run_with_statement_context(const Statement& stmt, Params params);
  // A cached statement on its way to run: its text, the generation its
  // entry was stamped with and its compiled form, if any.
  struct CachedRoute {
    std::string_view sql;
    uint64_t generation = 0;
    std::shared_ptr<CompiledStatement> compiled;
  };
  // The compiled form valid for the current catalog, compiled (and stored
  // in the cache entry) when the entry's is stale; none when it does not
  // compile.
  std::shared_ptr<CompiledStatement> current_compiled(const CachedRoute& route, const Statement& stmt);
  Outcome run_compiled_in_context(CompiledStatement& compiled, const Statement& stmt, Params params);
  // A parsed statement of the cache under `sql`: a SELECT, INSERT, UPDATE
  // or DELETE by way of its compiled form when it has or gets one.
  Outcome run_cached_statement(std::string_view sql, const Statement& stmt, Params params);
  Outcome execute_statement(const Statement& stmt, Params params);

  // Transaction control.
  Outcome begin(const stmt::Begin& s);
  Outcome commit();
  Outcome rollback();
  Outcome savepoint(const stmt::Savepoint& s);
  Outcome release_savepoint(const stmt::ReleaseSavepoint& s);
  Outcome rollback_to(const stmt::RollbackTo& s);
  Outcome set_time_zone(const stmt::SetTimezone& s);
  Outcome create_temp_table(const CreateTableStmt& s);
  Result<void, SqlError> capture_savepoint();
  // The end of a transaction: the session zone settles, savepoints go.
  void end_transaction_state(bool committed);
  // After a failed COMMIT or a ROLLBACK of a write transaction.
  Result<void, SqlError> install_fresh_schema();

  Result<ExecutionResult, SqlError> dispatch_in_slot(const Statement& stmt, Params params);
  Result<std::vector<ExecutionResult>, SqlError> run_recovery_batch(std::vector<Statement> statements,
                                                                    std::span<const RecoveryStatement> source);

  std::shared_ptr<core::DatabaseHandle> db_;
  BorrowFlag borrow_;
  Schema schema_;
  std::optional<int64_t> txn_clock_;
  SessionZone session_zone_;
  std::optional<SavedSessionZone> saved_session_zone_;
  std::vector<SavepointEntry> savepoints_;
  std::vector<std::string> temp_tables_;
  TxnSlot txn_;
  StatementCache cache_;
  CompileSwitches compile_switches_;
  // Set by the cached entry points for the statement they hand down; taken
  // by the first statement-context step that sees it.
  std::optional<CachedRoute> cached_route_;
  uint64_t connection_id_ = 0;
  bool in_statement_txn_ = false;
};

}  // namespace dz::sql
