// A compiled SELECT: at most one prepared plan (single-table scan, join, set
// operation, uncorrelated subqueries folded into the statement, or the
// kept road of subqueries that read the outer row; none runs the general
// executor) and, when the query's
// result can only change with the database, a one-entry result cache. The
// object is immutable after compiling except in its lock-guarded slots, so
// one object may run on several threads at once.
#pragma once

#include <memory>
#include <optional>

#include "sql/compiled/compiled_compound.hpp"
#include "sql/compiled/compiled_correlated.hpp"
#include "sql/compiled/compiled_join.hpp"
#include "sql/compiled/compiled_scan.hpp"
#include "sql/compiled/compiled_subqueries.hpp"
#include "sql/compiled/compiled_statement.hpp"
#include "sql/compiled/result_cache.hpp"
#include "sql/select/kept_join_form.hpp"
#include "sql/select/kept_recursive_forms.hpp"

namespace dz::sql {

class CompiledSelect final : public CompiledStatement {
 public:
  // `merged`: the main SELECT with its views, derived tables and WITH items
  // merged in, when the plans were built over that form.
  CompiledSelect(std::optional<CompiledScanPlan> scan, std::shared_ptr<const CompiledJoinPlan> join,
                 std::shared_ptr<const CompoundPlan> compound, bool cacheable,
                 std::shared_ptr<const SelectStmt> merged = nullptr,
                 std::shared_ptr<const UncorrelatedSubqueries> subqueries = nullptr,
                 std::shared_ptr<const CorrelatedSubqueries> correlated = nullptr);

  Result<ExecutionResult, SqlError> execute(GeneralExecutor& conn, const Statement& stmt,
                                            std::span<const Value> params, CompiledTxn txn) override;
  NotHandled execute_on_snapshot(txn::ReadTxn snapshot, const Statement& stmt) override;
  Result<std::variant<ExecutionResult, NotHandled>, SqlError> execute_in_read_txn(
      txn::ReadTxn& snapshot, GeneralExecutor& conn, const Statement& stmt, std::span<const Value> params) override;
  bool needs_thread_params() const override { return true; }
  bool is_clock_free() const override { return result_cache_ != nullptr; }
  bool needs_transaction_clock() const override { return result_cache_ == nullptr; }

  bool has_scan_plan() const { return scan_.has_value(); }
  bool has_join_plan() const { return join_ != nullptr; }
  bool has_compound_plan() const { return compound_ != nullptr; }
  bool has_subquery_plan() const { return subqueries_ != nullptr || correlated_ != nullptr; }
  bool has_result_cache() const { return result_cache_ != nullptr; }
  const SelectResultCache* result_cache() const { return result_cache_.get(); }

 private:
  // The prepared plan's answer on the snapshot; nothing when no plan
  // answers this run.
  Result<std::optional<ExecutionResult>, SqlError> run_plan(GeneralExecutor& conn, const SelectQuery& query,
                                                            txn::ReadTxn& snapshot);

  std::optional<CompiledScanPlan> scan_;
  std::shared_ptr<const SelectStmt> merged_;
  std::shared_ptr<const CompiledJoinPlan> join_;
  JoinCacheSlot join_slot_;
  std::shared_ptr<const CompoundPlan> compound_;
  CompoundCacheSlot compound_slot_;
  std::shared_ptr<const UncorrelatedSubqueries> subqueries_;
  std::shared_ptr<const CorrelatedSubqueries> correlated_;
  std::unique_ptr<SelectResultCache> result_cache_;
  // The join forms of the query's recursive WITH items, kept between runs.
  KeptRecursiveForms recursive_forms_;
  // The form of the main SELECT's join beside other sources, kept between runs.
  KeptJoinForms join_forms_;
};

}  // namespace dz::sql
