// The public statement entry points and the statement-owned transaction.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "sql/connection/catalog_access.hpp"
#include "sql/connection/commit.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/deferred_fk.hpp"
#include "sql/connection/dispatch.hpp"
#include "sql/connection/read_budget.hpp"
#include "sql/connection/statement_context.hpp"
#include "sql/connection/statement_kinds.hpp"
#include "sql/connection/temp_drops.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/parser/convert/parse_sql.hpp"

namespace dz::sql {

namespace {

using K = Statement::Kind;

// The seven DDL kinds that are parsed again at every execution.
bool never_cached(const Statement& s) {
  switch (s.kind()) {
    case K::CreateTable:
    case K::DropTable:
    case K::CreateIndex:
    case K::DropIndex:
    case K::CreateView:
    case K::DropView:
    case K::AlterTable: return true;
    default: return false;
  }
}

QueryResult to_query_result(ExecutionResult r) {
  if (r.is_query()) return std::move(r).take_query();
  QueryResult q;
  if (r.is_rows_affected()) {
    q.columns.push_back("rows_affected");
    q.rows.push_back(Row{Value::integer(static_cast<int64_t>(r.affected()))});
  }
  return q;
}

// The statement kinds that may have a compiled form.
bool compiles(const Statement& s) {
  switch (s.kind()) {
    case K::Select:
    case K::Insert:
    case K::Update:
    case K::Delete: return true;
    default: return false;
  }
}

const SqlError& bounded_refusal() {
  static const SqlError e = SqlError::unsupported("bounded queries accept read-only SELECT statements only");
  return e;
}

}  // namespace

Result<std::pair<std::shared_ptr<const Statement>, uint64_t>, SqlError> Connection::prepare(std::string_view sql) {
  const uint64_t g = schema_.generation;
  if (CachedStatement* hit = cache_.get(sql); hit != nullptr && hit->generation == g) {
    return std::pair{hit->statement, hit->param_count};
  }
  Statement parsed = DZ_TRY(parse_sql(sql, false));
  const uint64_t count = count_statement_parameters(parsed);
  auto shared = std::make_shared<const Statement>(std::move(parsed));
  if (!never_cached(*shared)) cache_.put(std::string(sql), CachedStatement{shared, g, count, LiteralParams::Undecided});
  return std::pair{std::move(shared), count};
}

Result<ExecutionResult, SqlError> Connection::execute_params(std::string_view sql, std::span<const Value> params) {
  BorrowFlag::Exclusive borrow(borrow_);
  return execute_prepared_locked(sql, params);
}

Result<ExecutionResult, SqlError> Connection::execute_prepared(std::string_view sql, std::span<const Value> params) {
  BorrowFlag::Exclusive borrow(borrow_);
  return execute_prepared_locked(sql, params);
}

Connection::Outcome Connection::execute_prepared_locked(std::string_view sql, Params params) {
  std::shared_ptr<const Statement> stmt;
  uint64_t count = 0;
  if (CachedStatement* hit = cache_.get(sql)) {
    // The parse is reused across schema changes; only compiled forms are
    // tied to a generation.
    stmt = hit->statement;
    count = hit->param_count;
  } else {
    std::tie(stmt, count) = DZ_TRY(prepare(sql));
  }
  if (params.size() != count) return fail(SqlError::parameter_count_mismatch(count, params.size()));
  return run_cached_statement(sql, *stmt, params);
}

Connection::Outcome Connection::run_cached_statement(std::string_view sql, const Statement& stmt, Params params) {
  if (!compiles(stmt)) return run_statement(stmt, params);
  CachedRoute route{sql, schema_.generation, nullptr};
  if (const CachedStatement* hit = cache_.get(sql); hit != nullptr && hit->statement.get() == &stmt) {
    route.generation = hit->generation;
    route.compiled = hit->compiled;
  }
  struct RouteScope {
    std::optional<CachedRoute>& slot;
    ~RouteScope() { slot.reset(); }
  } scope{cached_route_};
  cached_route_ = std::move(route);
  return run_statement(stmt, params);
}

Result<QueryResult, SqlError> Connection::query(std::string_view sql, std::span<const Value> params) {
  std::shared_ptr<txn::ReadBudget> budget = innermost_read_budget();
  BorrowFlag::Exclusive borrow(borrow_);
  if (budget) return query_bounded(sql, params, std::move(budget));
  auto r = DZ_TRY(execute_prepared_locked(sql, params));
  return to_query_result(std::move(r));
}

Result<QueryResult, SqlError> Connection::query_read_only(std::string_view sql, std::span<const Value> params) {
  std::shared_ptr<txn::ReadBudget> budget = innermost_read_budget();
  BorrowFlag::Exclusive borrow(borrow_);
  return query_bounded(sql, params, std::move(budget));
}

Result<QueryResult, SqlError> Connection::query_bounded(std::string_view sql, Params params,
                                                        std::shared_ptr<txn::ReadBudget> budget) {
  auto [stmt, count] = DZ_TRY(prepare(sql));
  if (params.size() != count) return fail(SqlError::parameter_count_mismatch(count, params.size()));
  if (!is_read_only_select(*stmt)) return fail(bounded_refusal());

  auto run = [&]() -> Outcome {
    // Unbounded: the cached statement road, compiled forms included.
    if (!budget) return run_cached_statement(sql, *stmt, params);
    if (!txn_.empty()) {
      // The budget charges the explicit transaction's reads for this query
      // only; the snapshot or write transaction keeps no budget between
      // statements.
      if (auto* w = txn_.write()) w->set_budget(budget);
      if (auto* r = txn_.read()) r->set_budget(budget);
      Outcome outcome = run_statement(*stmt, params);
      if (auto* w = txn_.write()) w->set_budget(nullptr);
      if (auto* r = txn_.read()) r->set_budget(nullptr);
      return outcome;
    }
    const int64_t now = wall_clock_micros();
    const datetime::CivilDate today = DZ_TRY(session_date_at(session_zone_, now));
    txn::ReadTxn snapshot = db_->begin_read();
    DZ_TRY(load_schema_cached(schema_, *db_, snapshot, db_->cancel_token()));
    snapshot.set_budget(budget);
    StatementContext context{session_zone_.zone, now, now, JsonSession{session_zone_.zone, today}, params};
    StatementContextScope scope(context);
    return dispatch_read(*db_, snapshot, schema_, *stmt);
  };
  auto r = DZ_TRY(run());
  if (!r.is_query()) return fail(SqlError::unsupported("bounded SELECT did not return a query result"));
  return std::move(r).take_query();
}

ScriptResult Connection::execute_script(std::string_view sql) {
  ScriptResult out;
  auto parsed = parse_sql_script(sql, false);
  if (!parsed) {
    out.error = std::move(parsed).error();
    return out;
  }
  for (const Statement& stmt : *parsed) {
    BorrowFlag::Exclusive borrow(borrow_);
    auto r = run_statement(stmt, {});
    if (!r) {
      out.error = std::move(r).error();
      return out;
    }
    out.results.push_back(std::move(*r));
  }
  return out;
}

Connection::Outcome Connection::run_statement(const Statement& stmt, Params params) {
  const bool control = is_control_statement(stmt);
  if (control || !txn_.empty() || is_transaction_control_or_zone(stmt)) {
    return run_in_explicit_txn(stmt, control, params);
  }
  if (is_self_managed(stmt)) {
    txn::ReadTxn snapshot = db_->begin_read();
    DZ_TRY(load_schema_cached(schema_, *db_, snapshot, db_->cancel_token()));
    return run_in_explicit_txn(stmt, false, params);
  }

  // The statement owns its transaction.
  std::optional<SchemaSnapshot> full;
  std::optional<SchemaCells> cells;
  const bool writes = statement_is_mutating(stmt);
  if (writes) {
    auto began = db_->begin_write();
    if (!began) return fail(SqlError(std::move(began).error()));
    txn::WriteTxn txn = std::move(*began);
    auto loaded = load_schema_for_write(schema_, *db_, txn);
    if (!loaded) return fail(std::move(loaded).error());
    if (auto* resolved = std::get_if<ConstraintIndexesResolved>(&*loaded)) full = std::move(resolved->before);
    txn_.put(std::move(txn));
  } else {
    txn::ReadTxn snapshot = db_->begin_read();
    DZ_TRY(load_schema_cached(schema_, *db_, snapshot, db_->cancel_token()));
    txn_.put(std::move(snapshot));
  }
  if (!full && statement_is_ddl(stmt)) {
    full = schema_.snapshot();
  } else if (!full && writes) {
    cells = schema_.snapshot_cells();
  }
  const size_t temp_count = temp_tables_.size();

  auto restore = [&] {
    if (full) {
      schema_.restore(std::move(*full));
    } else if (cells) {
      schema_.restore_cells(std::move(*cells));
    }
    if (temp_tables_.size() > temp_count) temp_tables_.resize(temp_count);
  };

  in_statement_txn_ = true;
  Outcome outcome = [&]() -> Outcome {
    try {
      return run_in_explicit_txn(stmt, false, params);
    } catch (...) {
      in_statement_txn_ = false;
      txn_.clear();
      restore();
      drain_deferred_temp_drops(*db_);
      throw;
    }
  }();
  in_statement_txn_ = false;
  {
    std::optional<TxnSlot::Content> taken;
    taken.emplace(txn_.take());
    // Nothing a statement runs may end or replace the transaction it owns:
    // the dispatchers refuse transaction control.
    if (std::holds_alternative<txn::WriteTxn>(*taken) != writes || std::holds_alternative<std::monostate>(*taken)) {
      std::fputs("internal fault: statement owns its transaction\n", stderr);
      std::abort();
    }
    if (outcome) {
      if (auto* w = std::get_if<txn::WriteTxn>(&*taken)) {
        if (auto checked = check_deferred_foreign_keys(*w, schema_); !checked) {
          outcome = fail(std::move(checked).error());
        } else if (auto committed = commit_write_txn(std::move(*w), schema_); !committed) {
          outcome = fail(std::move(committed).error());
        } else {
          note_committed_catalog(schema_, *db_, *committed);
        }
      }
    }
    // A write transaction not committed above is abandoned here.
  }
  if (!outcome) restore();
  drain_deferred_temp_drops(*db_);
  return outcome;
}

}  // namespace dz::sql
