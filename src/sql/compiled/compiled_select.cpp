#include "sql/compiled/compiled_select.hpp"

#include "sql/compiled/counters.hpp"
#include "txn/manager.hpp"

namespace dz::sql {

CompiledSelect::CompiledSelect(std::optional<CompiledScanPlan> scan, std::shared_ptr<const CompiledJoinPlan> join,
                               std::shared_ptr<const CompoundPlan> compound, bool cacheable,
                               std::shared_ptr<const SelectStmt> merged,
                               std::shared_ptr<const UncorrelatedSubqueries> subqueries,
                               std::shared_ptr<const CorrelatedSubqueries> correlated)
    : scan_(std::move(scan)),
      merged_(std::move(merged)),
      join_(std::move(join)),
      compound_(std::move(compound)),
      subqueries_(std::move(subqueries)),
      correlated_(std::move(correlated)),
      result_cache_(cacheable ? std::make_unique<SelectResultCache>() : nullptr) {}

Result<ExecutionResult, SqlError> CompiledSelect::execute(GeneralExecutor& conn, const Statement& stmt,
                                                          std::span<const Value> params, CompiledTxn txn) {
  const auto* query = std::get_if<SelectQuery>(&stmt.v);
  if (query == nullptr) return fail(SqlError::unsupported("CompiledSelect received non-SELECT statement"));
  const KeptRecursiveFormsScope kept_forms(*query, recursive_forms_);
  const KeptJoinFormsScope kept_join(*query, join_forms_);
  // Inside the write transaction the query must see its own changes: no
  // plan and no cached result, unless it has changed nothing yet. Then
  // the newest commit is its own state (no other writer commits while it
  // is open) and a compiled plan on a snapshot of that commit answers as
  // the write-side executor would; the general read road would not (its
  // vector top-k may be approximate), nor would a read that charges the
  // transaction's read budget.
  std::optional<txn::ReadTxn> unwritten;
  txn::WriteTxn* const* write = std::get_if<txn::WriteTxn*>(&txn);
  if (write != nullptr) {
    const bool planned = scan_.has_value() || join_ != nullptr || compound_ != nullptr;
    if (!planned || (*write)->operation_count() != 0 || (*write)->state() != txn::WriteTxn::State::Healthy ||
        (*write)->budget() != nullptr) {
      return conn.run_with_ctes(**write, *query);
    }
    unwritten.emplace((*write)->manager().begin_read());
    unwritten->set_cancel_token((*write)->cancel_token());
  }
  txn::ReadTxn& snapshot = unwritten ? *unwritten : *std::get<txn::ReadTxn*>(txn);
  // A snapshot with an overlay sees rows no generation names.
  const bool cache_usable = result_cache_ != nullptr && !snapshot.has_overlay();
  if (cache_usable) {
    if (auto hit = result_cache_->lookup(snapshot.generation(), params)) {
      count(compiled_counters().result_cache_hits);
      return ExecutionResult(std::move(*hit));
    }
  }
  std::optional<ExecutionResult> planned = DZ_TRY(run_plan(conn, *query, snapshot));
  if (!planned) {
    count(compiled_counters().general_runs);
    // The plan declined this run: the road it stands in for answers.
    if (write != nullptr) return conn.run_with_ctes(**write, *query);
    planned = DZ_TRY(conn.run_select_readonly(snapshot, *query));
  }
  ExecutionResult result = std::move(*planned);
  if (cache_usable && result.is_query() && result_cache_->store(snapshot.generation(), params, result.query())) {
    count(compiled_counters().result_cache_stores);
  }
  return result;
}

Result<std::optional<ExecutionResult>, SqlError> CompiledSelect::run_plan(GeneralExecutor& conn,
                                                                          const SelectQuery& query,
                                                                          txn::ReadTxn& snapshot) {
  using Out = std::optional<ExecutionResult>;
  const auto* written = std::get_if<Box<SelectStmt>>(&query.body.v);
  const SelectStmt* select = merged_ ? merged_.get() : written != nullptr ? &**written : nullptr;
  if (scan_ && select != nullptr) {
    std::optional<QueryResult> scanned = DZ_TRY(execute_compiled_scan(*scan_, *select, snapshot));
    if (!scanned) return Out();
    return Out(ExecutionResult(std::move(*scanned)));
  }
  if (compound_) return Out(ExecutionResult(DZ_TRY(execute_compiled_compound(snapshot, *compound_, compound_slot_))));
  if (join_ && select != nullptr) {
    if (compiled_join_declines(*join_)) return Out();
    return Out(ExecutionResult(DZ_TRY(execute_compiled_join(snapshot, *join_, join_slot_))));
  }
  if (subqueries_) return Out(DZ_TRY(execute_uncorrelated_subqueries(*subqueries_, conn, snapshot)));
  if (correlated_) return execute_correlated_subqueries(*correlated_, conn, snapshot);
  return Out();
}

NotHandled CompiledSelect::execute_on_snapshot(txn::ReadTxn snapshot, const Statement&) {
  return NotHandled{std::move(snapshot)};
}

Result<std::variant<ExecutionResult, NotHandled>, SqlError> CompiledSelect::execute_in_read_txn(
    txn::ReadTxn&, GeneralExecutor&, const Statement&, std::span<const Value>) {
  return std::variant<ExecutionResult, NotHandled>(NotHandled{});
}

}  // namespace dz::sql
