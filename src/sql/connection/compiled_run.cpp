// Cached statements run through their compiled form: compiled once per
// schema generation, then run inside the transaction the connection holds
// with only the statement context values the compiled form asks for.
#include <utility>

#include "sql/connection/connection.hpp"
#include "sql/connection/dispatch.hpp"
#include "sql/connection/statement_context.hpp"
#include "sql/connection/statement_kinds.hpp"
#include "sql/compiled/counters.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/eval/session.hpp"
#include "sql/write/nested_statement.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

namespace {

// The general roads of the connection, as the compiled objects call them.
class ConnectionRoads final : public GeneralExecutor {
 public:
  ConnectionRoads(core::DatabaseHandle& db, Schema& schema, std::span<const Value> params, SessionZone& zone,
                  std::optional<int64_t> txn_clock)
      : db_(db), schema_(schema), params_(params), zone_(zone), txn_clock_(txn_clock) {}

  Result<ExecutionResult, SqlError> run_select_readonly(txn::ReadTxn& snapshot, const SelectQuery& query) override {
    return sql::run_select_readonly(db_, snapshot, schema_, query);
  }
  Result<ExecutionResult, SqlError> run_select(txn::ReadTxn& snapshot, const SelectStmt& stmt) override {
    return sql::run_select_stmt_readonly(db_, snapshot, schema_, stmt);
  }
  Result<ExecutionResult, SqlError> run_with_ctes(txn::WriteTxn& txn, const SelectQuery& query) override {
    const CancelFlag cancel = txn.cancel_token();
    const WriteContext ctx{txn, schema_, params_, datetime_session_time_zone(), &cancel};
    auto result = sql::run_with_ctes(ctx, query, nullptr);
    if (result && cancel.is_cancelled()) return fail(SqlError::interrupted());
    return result;
  }
  // As the connection runs a statement it did not compile: the whole
  // statement context, then the dispatcher of its kind.
  Result<ExecutionResult, SqlError> run_general_write(txn::WriteTxn& txn, const Statement& stmt) override {
    const int64_t now = wall_clock_micros();
    const int64_t txn_instant = txn_clock_.value_or(now);
    const datetime::CivilDate today = DZ_TRY(session_date_at(zone_, txn_instant));
    const StatementContext context{zone_.zone, now, txn_instant, JsonSession{zone_.zone, today}, params_};
    StatementContextScope scope(context);
    if (const auto* insert = std::get_if<InsertStmt>(&stmt.v)) return dispatch_insert(db_, txn, schema_, *insert, params_);
    return dispatch_write(db_, txn, schema_, stmt, params_);
  }
  const Schema& schema() const override { return schema_; }
  Schema& write_schema() override { return schema_; }

 private:
  core::DatabaseHandle& db_;
  Schema& schema_;
  std::span<const Value> params_;
  SessionZone& zone_;
  std::optional<int64_t> txn_clock_;
};

// Installs the statement's parameters as the thread's current ones; two
// empty lists leave the slot untouched.
class ParamsScope {
 public:
  explicit ParamsScope(std::span<const Value> params) {
    if (params.empty() && thread_parameters().empty()) return;
    saved_ = thread_parameters();
    set_thread_parameters(std::vector<Value>(params.begin(), params.end()));
  }
  ~ParamsScope() {
    if (saved_) set_thread_parameters(std::move(*saved_));
  }
  ParamsScope(const ParamsScope&) = delete;
  ParamsScope& operator=(const ParamsScope&) = delete;

 private:
  std::optional<std::vector<Value>> saved_;
};

}  // namespace

std::shared_ptr<CompiledStatement> Connection::current_compiled(const CachedRoute& route, const Statement& stmt) {
  const uint64_t g = schema_.generation;
  if (route.generation == g && route.compiled) return route.compiled;
  count(compiled_counters().compiles);
  std::shared_ptr<CompiledStatement> compiled = compile_statement(schema_, stmt, compile_switches_);
  if (!compiled) return nullptr;
  // An entry evicted meanwhile keeps nothing: the form serves this run only.
  if (CachedStatement* hit = cache_.get(route.sql); hit != nullptr && hit->statement.get() == &stmt) {
    if (hit->generation != g) hit->literal_params = LiteralParams::Undecided;
    hit->generation = g;
    hit->compiled = compiled;
  }
  return compiled;
}

Connection::Outcome Connection::run_compiled_in_context(CompiledStatement& compiled, const Statement& stmt,
                                                        Params params) {
  if (!savepoints_.empty() && statement_is_mutating(stmt)) DZ_TRY(capture_savepoint());
  const bool clock_free = compiled.is_clock_free();
  if (txn_.empty()) return fail(SqlError::invalid_value("compiled statement has no admitted transaction"));
  ConnectionRoads roads(*db_, schema_, params, session_zone_, txn_clock_);
  CompiledTxn txn = txn_.write() != nullptr ? CompiledTxn(txn_.write()) : CompiledTxn(txn_.read());
  auto call = [&]() -> Outcome {
    if (!compiled.needs_thread_params()) return compiled.execute(roads, stmt, params, txn);
    ParamsScope installed(params);
    return compiled.execute(roads, stmt, params, txn);
  };
  if (clock_free) return call();
  const int64_t now = wall_clock_micros();
  const int64_t txn_instant = txn_clock_.value_or(now);
  const datetime::CivilDate today = DZ_TRY(session_date_at(session_zone_, txn_instant));
  std::optional<int64_t> transaction_micros;
  if (compiled.needs_transaction_clock()) transaction_micros = txn_instant;
  // The parameters are installed by `call` alone.
  const StatementContext context{session_zone_.zone, now, transaction_micros,
                                 JsonSession{session_zone_.zone, today}, {}};
  StatementContextScope scope(context);
  return call();
}

}  // namespace dz::sql
