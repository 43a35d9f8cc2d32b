#include "sql/select/plain_projection.hpp"

#include <atomic>
#include <iterator>
#include <variant>

#include "sql/access/decode_plans.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/access/leaf_run_walk.hpp"
#include "sql/access/projected_row.hpp"
#include "sql/exec/memory_budget.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/projection.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

namespace {

std::atomic<uint64_t> g_projections_in_runs{0};

bool only_projects(const SelectStmt& s) {
  return !s.where_clause && s.order_by.empty() && !s.limit && !s.offset && s.joins.empty() && s.group_by.empty() &&
         !s.having && !s.distinct && !s.from_subquery && !s.from_args && !s.from_json_table;
}

// The whole table's rows decoded in runs of leaves on the pool, each run
// into rows of its own, then moved into `rows` in key order. False, with
// `rows` untouched, when runs do not pay (see `shardable_leaves`), the list
// computes values (only columns are decoded in runs), the snapshot carries
// writes of its own, or a run failed or overran the read budget: the one
// walk then reads the table and meets the first error in key order.
Result<bool, SqlError> project_in_runs(ScanSource& source, const RowDecodePlan& plan, const TableSchema& table,
                                       const CancelFlag* cancel, ThreadPool& pool, std::vector<Row>& rows) {
  auto* read = dynamic_cast<ReadScanSource*>(&source);
  if (read == nullptr || read->txn().has_overlay() || ThreadPool::inside_job() ||
      std::holds_alternative<decode::Computed>(plan)) {
    return false;
  }
  txn::ReadTxn& txn = read->txn();
  std::optional<TreeLeaves> leaves = shardable_leaves(txn, table.name, pool);
  if (!leaves) return false;
  const size_t runs = leaf_run_count(*leaves);
  std::vector<RunTally> tallies(runs);
  const storage::PageRef none;
  auto parts = parallel_map<std::vector<Row>, SqlError>(
      runs,
      [&](size_t r) -> Result<std::vector<Row>, SqlError> {
        ProjectedRowDecoder decoder(plan, table, cancel);
        std::vector<Row> run;
        HeldRows held;
        DZ_CHECK(walk_run(txn, leaf_run(*leaves, r), r == 0 ? leaves->first : none, tallies[r],
                          [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<void, SqlError> {
                            run.push_back(DZ_TRY(decoder.decode(key, value)));
                            return held.charge(run);
                          }));
        return run;
      },
      &txn.cancel_token(), SqlError::interrupted(), pool);
  if (!parts || !settle_runs(txn, tallies)) return false;
  size_t total = 0;
  for (const std::vector<Row>& run : *parts) total += run.size();
  // The runs charged themselves; the whole they make is charged as one.
  if (total > 0) {
    HeldRows whole;
    DZ_CHECK(whole.charge_bytes(total * held_row_bytes(parts->front().empty() ? Row() : parts->front().front())));
  }
  rows.reserve(total);
  for (std::vector<Row>& run : *parts) std::move(run.begin(), run.end(), std::back_inserter(rows));
  g_projections_in_runs.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

uint64_t plain_projections_in_runs() { return g_projections_in_runs.load(std::memory_order_relaxed); }

Result<std::optional<QueryResult>, SqlError> execute_plain_projection(ScanSource& source, const SelectStmt& stmt,
                                                                      const TableSchema& table,
                                                                      const CancelFlag* cancel, ThreadPool* pool) {
  using Out = std::optional<QueryResult>;
  if (!only_projects(stmt) || statement_aggregates(stmt) || statement_has_window_function(stmt)) return Out();
  const std::optional<RowDecodePlan> plan = build_row_decode_plan(stmt.columns, table);
  if (!plan) return Out();
  // The general road's checks and output names, so that a wrong name fails
  // also when the table is empty.
  DZ_CHECK(check_column_references(PipelineInput{table.columns, stmt, table.columns.size(), cancel}));
  QueryResult out;
  out.columns = DZ_TRY(project_rows(table.columns, stmt.columns, {}, cancel, nullptr)).columns;
  DZ_CHECK(check_cancel(cancel));
  if (pool != nullptr && DZ_TRY(project_in_runs(source, *plan, table, cancel, *pool, out.rows))) {
    DZ_CHECK(check_cancel(cancel));
    return Out(std::move(out));
  }
  ProjectedRowDecoder decoder(*plan, table, cancel);
  HeldRows held;
  DZ_CHECK(for_each_table_entry(
      source, table.name, {}, [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        out.rows.push_back(DZ_TRY(decoder.decode(key, value)));
        DZ_CHECK(held.charge(out.rows));
        return true;
      }));
  DZ_CHECK(check_cancel(cancel));
  return Out(std::move(out));
}

}  // namespace dz::sql
