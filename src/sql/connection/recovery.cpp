// Recovery statements: the memory engine's writes that must run even after
// a cancellation, all or nothing in one write transaction without a token.
#include <utility>

#include "sql/connection/catalog_access.hpp"
#include "sql/connection/commit.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/deferred_fk.hpp"
#include "sql/connection/statement_kinds.hpp"
#include "sql/connection/temp_drops.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/parser/convert/parse_sql.hpp"

namespace dz::sql {

Result<ExecutionResult, SqlError> Connection::execute_recovery(std::string_view sql, std::span<const Value> params) {
  RecoveryStatement one{std::string(sql), std::vector<Value>(params.begin(), params.end())};
  auto results = DZ_TRY(execute_recovery_batch(std::span(&one, 1)));
  return std::move(results.front());
}

Result<std::vector<ExecutionResult>, SqlError> Connection::execute_recovery_batch(
    std::span<const RecoveryStatement> statements) {
  BorrowFlag::Exclusive borrow(borrow_);
  if (!txn_.empty()) return fail(SqlError::transaction_already_active());
  drain_deferred_temp_drops(*db_);
  std::vector<Statement> parsed;
  parsed.reserve(statements.size());
  for (const RecoveryStatement& r : statements) {
    Statement s = DZ_TRY(parse_sql(r.sql, false));
    const uint64_t count = count_statement_parameters(s);
    if (count != r.params.size()) return fail(SqlError::parameter_count_mismatch(count, r.params.size()));
    const auto k = s.kind();
    if (k != Statement::Kind::Insert && k != Statement::Kind::Update && k != Statement::Kind::Delete) {
      return fail(SqlError::unsupported("uncancelled recovery execution accepts only INSERT, UPDATE, or DELETE"));
    }
    parsed.push_back(std::move(s));
  }
  if (parsed.empty()) return std::vector<ExecutionResult>{};
  return run_recovery_batch(std::move(parsed), statements);
}

Result<std::vector<ExecutionResult>, SqlError> Connection::run_recovery_batch(
    std::vector<Statement> statements, std::span<const RecoveryStatement> source) {
  auto began = db_->begin_write();
  if (!began) return fail(SqlError(std::move(began).error()));
  txn::WriteTxn txn = std::move(*began);
  txn.set_cancel_token(CancelFlag());
  auto loaded = load_schema_for_write(schema_, *db_, txn);
  if (!loaded) return fail(std::move(loaded).error());
  std::optional<SchemaSnapshot> previous;
  if (auto* resolved = std::get_if<ConstraintIndexesResolved>(&*loaded)) previous = std::move(resolved->before);
  if (schema_.legacy_volatile_note) {
    std::string reason = *schema_.legacy_volatile_note;
    if (previous) schema_.restore(std::move(*previous));
    return fail(SqlError::unsupported(legacy_recovery_message(reason)));
  }
  txn_.put(std::move(txn));
  saved_session_zone_ = SavedSessionZone{session_zone_, session_zone_};
  txn_clock_ = wall_clock_micros();

  Result<std::vector<ExecutionResult>, SqlError> outcome = std::vector<ExecutionResult>{};
  auto settle = [&](bool committed) {
    end_transaction_state(committed);
    drain_deferred_temp_drops(*db_);
    if (!committed && previous) schema_.restore(std::move(*previous));
  };
  try {
    // The admission rule was applied once above for the whole batch; each
    // statement then runs as it would inside BEGIN, without a token.
    for (size_t i = 0; i < statements.size(); ++i) {
      auto r = run_with_statement_context(statements[i], source[i].params);
      if (!r) {
        outcome = fail(std::move(r).error());
        break;
      }
      outcome->push_back(std::move(*r));
    }
  } catch (...) {
    txn_.clear();
    if (auto fresh = reload_schema_fresh(*db_)) {
      Schema::copy_name_map_from(*fresh, schema_);
      fresh->generation = std::max(fresh->generation, schema_.generation + 1);
      schema_ = std::move(*fresh);
    }
    settle(false);
    throw;
  }
  std::optional<TxnSlot::Content> taken;
  taken.emplace(txn_.take());
  auto* w = std::get_if<txn::WriteTxn>(&*taken);
  if (outcome && w == nullptr) outcome = fail(SqlError::no_active_transaction());
  if (outcome) {
    if (auto checked = check_deferred_foreign_keys(*w, schema_); !checked) {
      outcome = fail(std::move(checked).error());
    } else if (auto committed = commit_write_txn(std::move(*w), schema_); !committed) {
      outcome = fail(std::move(committed).error());
    }
  }
  taken.reset();
  settle(outcome.has_value());
  return outcome;
}

}  // namespace dz::sql
