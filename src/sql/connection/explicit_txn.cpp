// The guard every statement passes, the per-kind executor, and the
// explicit transaction: BEGIN, COMMIT, ROLLBACK and savepoints.
#include <utility>

#include "sql/connection/catalog_access.hpp"
#include "sql/connection/commit.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/deferred_fk.hpp"
#include "sql/connection/dispatch.hpp"
#include "sql/connection/statement_context.hpp"
#include "sql/connection/statement_kinds.hpp"
#include "sql/connection/temp_drops.hpp"
#include "sql/connection/zone_check.hpp"
#include "sql/datetime/zones.hpp"

namespace dz::sql {

namespace {
using K = Statement::Kind;

SqlError read_only_refusal() {
  return SqlError::unsupported("cannot execute mutating statement inside a read-only transaction");
}
}  // namespace

Connection::Outcome Connection::run_in_explicit_txn(const Statement& stmt, bool control, Params params) {
  if (auto refusal = legacy_recovery_refusal(schema_, stmt)) return fail(std::move(*refusal));
  drain_deferred_temp_drops(*db_);
  const CancelFlag token = db_->cancel_token();
  if (auto* w = txn_.write(); w != nullptr && !control) {
    if (auto marked = failure_mark_error(*w)) return fail(std::move(*marked));
  }
  if (auto* w = txn_.write()) w->set_cancel_token(token);
  if (auto* r = txn_.read()) r->set_cancel_token(token);
  if (!control && token.is_cancelled()) return fail(SqlError::interrupted());

  const bool inside = !control && !in_statement_txn_ && !txn_.empty();
  const bool guarded = inside && txn_.write() != nullptr && statement_is_mutating(stmt);
  const uint64_t operations = guarded ? txn_.write()->operation_count() : 0;
  std::optional<std::pair<SessionZone, std::optional<SavedSessionZone>>> zone_copies;
  if (inside && stmt.kind() == K::SetTimezone) zone_copies.emplace(session_zone_, saved_session_zone_);

  Outcome outcome = [&]() -> Outcome {
    try {
      return run_with_statement_context(stmt, params);
    } catch (...) {
      if (auto* w = txn_.write(); w != nullptr && w->state() == txn::WriteTxn::State::Healthy) {
        w->mark_failure(storage::StorageError(storage::StorageErrorKind::TransactionFailed));
      }
      throw;
    }
  }();
  if (inside && outcome && token.is_cancelled()) {
    if (zone_copies) {
      session_zone_ = std::move(zone_copies->first);
      saved_session_zone_ = std::move(zone_copies->second);
    }
    outcome = fail(SqlError::interrupted());
  }
  if (guarded && !outcome) {
    if (auto* w = txn_.write()) mark_after_failure(*w, operations, outcome.error());
  }
  drain_deferred_temp_drops(*db_);
  return outcome;
}

Connection::Outcome Connection::run_with_statement_context(const Statement& stmt, Params params) {
  if (cached_route_) {
    const CachedRoute route = std::move(*cached_route_);
    cached_route_.reset();
    if (auto compiled = current_compiled(route, stmt)) return run_compiled_in_context(*compiled, stmt, params);
  }
  const int64_t now = wall_clock_micros();
  const int64_t txn_instant = txn_clock_.value_or(now);
  const datetime::CivilDate today = DZ_TRY(session_date_at(session_zone_, txn_instant));
  StatementContext context{session_zone_.zone, now, txn_instant, JsonSession{session_zone_.zone, today}, params};
  StatementContextScope scope(context);
  return execute_statement(stmt, params);
}

Connection::Outcome Connection::execute_statement(const Statement& stmt, Params params) {
  switch (stmt.kind()) {
    case K::Begin: return begin(std::get<stmt::Begin>(stmt.v));
    case K::Commit: return commit();
    case K::Rollback: return rollback();
    case K::Savepoint: return savepoint(std::get<stmt::Savepoint>(stmt.v));
    case K::ReleaseSavepoint: return release_savepoint(std::get<stmt::ReleaseSavepoint>(stmt.v));
    case K::RollbackTo: return rollback_to(std::get<stmt::RollbackTo>(stmt.v));
    case K::SetTimezone: return set_time_zone(std::get<stmt::SetTimezone>(stmt.v));
    case K::CreateTable:
      if (std::get<CreateTableStmt>(stmt.v).temporary) return create_temp_table(std::get<CreateTableStmt>(stmt.v));
      break;
    case K::Insert:
      if (auto* w = txn_.write()) {
        DZ_TRY(capture_savepoint());
        return dispatch_insert(*db_, *w, schema_, std::get<InsertStmt>(stmt.v), params);
      }
      break;
    default: break;
  }
  const bool mutating = statement_is_mutating(stmt);
  if (txn_.read() != nullptr && mutating) return fail(read_only_refusal());
  if (txn_.write() != nullptr && mutating) DZ_TRY(capture_savepoint());
  auto result = DZ_TRY(dispatch_in_slot(stmt, params));
  if (stmt.kind() == K::DropTable) (void)forget_temp_alias(schema_, std::get<DropTableStmt>(stmt.v).name);
  return result;
}

Result<ExecutionResult, SqlError> Connection::dispatch_in_slot(const Statement& stmt, Params params) {
  if (auto* w = txn_.write()) return dispatch_write(*db_, *w, schema_, stmt, params);
  if (auto* r = txn_.read()) return dispatch_read(*db_, *r, schema_, stmt);
  return dispatch_standalone(*db_, schema_, stmt, params);
}

// ---- BEGIN, COMMIT, ROLLBACK ----

Connection::Outcome Connection::begin(const stmt::Begin& s) {
  if (!txn_.empty()) return fail(SqlError::transaction_already_active());
  const int64_t clock = wall_clock_micros();
  if (s.access_mode == TransactionAccessMode::ReadOnly) {
    txn::ReadTxn snapshot = db_->begin_read();
    DZ_TRY(load_schema_cached(schema_, *db_, snapshot, db_->cancel_token()));
    txn_.put(std::move(snapshot));
  } else {
    auto began = db_->begin_write();
    if (!began) return fail(SqlError(std::move(began).error()));
    txn::WriteTxn txn = std::move(*began);
    DZ_TRY(load_schema_for_write(schema_, *db_, txn));
    txn_.put(std::move(txn));
  }
  saved_session_zone_ = SavedSessionZone{session_zone_, session_zone_};
  txn_clock_ = clock;
  return ExecutionResult::empty();
}

void Connection::end_transaction_state(bool committed) {
  if (saved_session_zone_) {
    SavedSessionZone saved = std::move(*saved_session_zone_);
    saved_session_zone_.reset();
    session_zone_ = committed ? std::move(saved.commit_zone) : std::move(saved.rollback_zone);
  }
  savepoints_.clear();
  txn_clock_.reset();
}

Result<void, SqlError> Connection::install_fresh_schema() {
  Schema fresh = DZ_TRY(reload_schema_fresh(*db_));
  Schema::copy_name_map_from(fresh, schema_);
  fresh.generation = std::max(fresh.generation, schema_.generation + 1);
  // Read whole from the newest commit and not changed since: the next
  // statement's load takes it as validated at that commit instead of
  // reading the catalog a second time.
  fresh.validated_schema_generation = fresh.generation;
  schema_ = std::move(fresh);
  return {};
}

Connection::Outcome Connection::commit() {
  if (txn_.empty()) return fail(SqlError::no_active_transaction());
  std::optional<TxnSlot::Content> taken;
  taken.emplace(txn_.take());
  Result<void, SqlError> outcome;
  if (auto* w = std::get_if<txn::WriteTxn>(&*taken)) {
    if (auto checked = check_deferred_foreign_keys(*w, schema_); !checked) {
      outcome = fail(std::move(checked).error());
    } else if (auto committed = commit_write_txn(std::move(*w), schema_); !committed) {
      outcome = fail(std::move(committed).error());
    } else {
      record_committed_catalog(schema_, *db_, *committed);
    }
  }
  taken.reset();  // abandons a write transaction that did not commit
  end_transaction_state(outcome.has_value());
  if (outcome) return ExecutionResult::empty();
  DZ_TRY(install_fresh_schema());
  return fail(std::move(outcome).error());
}

Connection::Outcome Connection::rollback() {
  if (txn_.empty()) return fail(SqlError::no_active_transaction());
  const bool was_write = txn_.write() != nullptr;
  txn_.clear();
  end_transaction_state(false);
  if (was_write) DZ_TRY(install_fresh_schema());
  return ExecutionResult::empty();
}

// ---- savepoints ----

Connection::Outcome Connection::savepoint(const stmt::Savepoint& s) {
  if (txn_.write() == nullptr) return fail(SqlError::no_active_transaction());
  SavepointEntry entry;
  entry.zone = session_zone_;
  entry.commit_zone = saved_session_zone_ ? saved_session_zone_->commit_zone : session_zone_;
  entry.name = s.name;
  savepoints_.push_back(std::move(entry));
  return ExecutionResult::empty();
}

Connection::Outcome Connection::release_savepoint(const stmt::ReleaseSavepoint& s) {
  if (txn_.empty()) return fail(SqlError::no_active_transaction());
  for (size_t i = savepoints_.size(); i-- > 0;) {
    if (savepoints_[i].name == s.name) {
      savepoints_.resize(i);
      return ExecutionResult::empty();
    }
  }
  return fail(SqlError::savepoint_not_found(s.name));
}

Connection::Outcome Connection::rollback_to(const stmt::RollbackTo& s) {
  if (txn_.empty()) return fail(SqlError::no_active_transaction());
  size_t i = savepoints_.size();
  while (i > 0 && savepoints_[i - 1].name != s.name) --i;
  if (i == 0) return fail(SqlError::savepoint_not_found(s.name));
  SavepointEntry& entry = savepoints_[i - 1];
  if (entry.captured) {
    SavepointCapture capture = std::move(*entry.captured);
    entry.captured.reset();
    if (auto* w = txn_.write()) {
      auto undone = w->rollback_to_savepoint(std::move(capture.txn_savepoint));
      if (!undone) return fail(SqlError(std::move(undone).error()));
    }
    schema_.restore(std::move(capture.schema));
    if (temp_tables_.size() > capture.temp_count) temp_tables_.resize(capture.temp_count);
  }
  savepoints_.resize(i);
  SavepointEntry& kept = savepoints_.back();
  session_zone_ = kept.zone;
  if (saved_session_zone_) saved_session_zone_->commit_zone = kept.commit_zone;
  return ExecutionResult::empty();
}

Result<void, SqlError> Connection::capture_savepoint() {
  txn::WriteTxn* w = txn_.write();
  if (w == nullptr || savepoints_.empty() || savepoints_.back().captured) return {};
  size_t first = savepoints_.size();
  while (first > 0 && !savepoints_[first - 1].captured) --first;
  txn::Savepoint txn_savepoint = DZ_TRY(w->savepoint());
  SavepointCapture capture{schema_.snapshot(), std::move(txn_savepoint), temp_tables_.size()};
  for (size_t i = first; i + 1 < savepoints_.size(); ++i) savepoints_[i].captured = capture;
  savepoints_.back().captured = std::move(capture);
  return {};
}

// ---- SET TIME ZONE ----

Connection::Outcome Connection::set_time_zone(const stmt::SetTimezone& s) {
  if (s.local && txn_.empty()) return fail(SqlError::no_active_transaction());
  SessionZone next = DZ_TRY(resolve_session_zone(s.zone));
  const bool equal = same_time_zone(next.zone, session_zone_.zone);
  if (schema_.legacy_volatile_note) {
    if (!equal) return fail(SqlError::unsupported(legacy_recovery_message(*schema_.legacy_volatile_note)));
    return ExecutionResult::empty();
  }
  if (auto dependent = session_zone_dependent_definition(schema_)) {
    if (equal) return ExecutionResult::empty();
    return fail(SqlError::unsupported("cannot change the session time zone while " + *dependent +
                                      " uses session-dependent JSON path evaluation; rewrite or drop/recreate that "
                                      "definition first"));
  }
  session_zone_ = std::move(next);
  if (!s.local && saved_session_zone_) saved_session_zone_->commit_zone = session_zone_;
  return ExecutionResult::empty();
}

// ---- CREATE TEMP TABLE ----

Connection::Outcome Connection::create_temp_table(const CreateTableStmt& s) {
  if (txn_.read() != nullptr) return fail(read_only_refusal());
  std::string physical = temp_physical_name(connection_id_, s.name);
  if (schema_.name_in_use(s.name) || schema_.view(s.name) != nullptr) {
    if (s.if_not_exists) return ExecutionResult::empty();
    return fail(SqlError::table_already_exists(s.name));
  }
  if (txn_.write() != nullptr) DZ_TRY(capture_savepoint());
  Statement renamed{s};
  auto& create = std::get<CreateTableStmt>(renamed.v);
  create.name = physical;
  create.temporary = false;
  auto result = DZ_TRY(dispatch_in_slot(renamed, {}));
  register_temp_alias(schema_, s.name, physical);
  temp_tables_.push_back(std::move(physical));
  return result;
}

}  // namespace dz::sql
