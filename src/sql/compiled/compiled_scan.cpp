#include "sql/compiled/compiled_scan.hpp"

#include "sql/access/execute_access_path.hpp"
#include "sql/access/scan_predicate.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/compiled/compiled_key.hpp"
#include "sql/compiled/counters.hpp"
#include "sql/select/pipeline.hpp"

namespace dz::sql {

namespace {

// The rows through the SELECT list (and the WHERE when the road has not
// applied it), exactly as the general pipeline finishes a single table.
Result<QueryResult, SqlError> finish(const CompiledScanPlan& plan, const SelectStmt& stmt, std::vector<Row> rows,
                                     bool where_applied, const CancelFlag* cancel) {
  const TableSchema& table = plan.simple.table;
  const PipelineInput in{table.columns, stmt, table.columns.size(), cancel, nullptr, where_applied};
  return run_select_pipeline(std::move(rows), in);
}

}  // namespace

Result<QueryResult, SqlError> execute_compiled_scan(const CompiledScanPlan& plan, const SelectStmt& stmt,
                                                    txn::ReadTxn& snapshot) {
  const SimpleSelectPlan& simple = plan.simple;
  const TableSchema& table = simple.table;
  const CancelFlag* cancel = snapshot.cancel_token().empty() ? nullptr : &snapshot.cancel_token();
  const Expr* where = &simple.where_expr;
  std::optional<PlannedDecode> planned;
  if (simple.decode) planned = PlannedDecode{&*simple.decode, &table.ensure_column_map(), where};
  const PlannedDecode* planned_ptr = planned ? &*planned : nullptr;

  if (plan.key_operands) {
    auto key = DZ_TRY(encode_compiled_key(*plan.key_operands, table));
    if (key) {
      count(compiled_counters().key_lookups);
      ReadScanSource source(snapshot);
      auto value = source.get(simple.table_name, *key);
      if (!value) return fail(SqlError(std::move(value).error()));
      std::vector<Row> rows;
      if (*value) {
        std::optional<Row> row = DZ_TRY(scan_entry_passes_filter(table, *key, **value, where, planned_ptr, cancel));
        if (row) rows.push_back(std::move(*row));
      }
      return finish(plan, stmt, std::move(rows), true, cancel);
    }
    // No key in the column's type: every row is tested by the WHERE.
    const AccessPath full = path::FullScan{};
    AccessRows read = DZ_TRY(execute_access_path(snapshot, table, where, std::nullopt, full, planned_ptr));
    return finish(plan, stmt, std::move(read.rows), read.where_applied, cancel);
  }

  count(compiled_counters().planned_scans);
  const AccessPath path = plan_access_path(table, where, true);
  AccessRows read = DZ_TRY(execute_access_path(snapshot, table, where, std::nullopt, path, planned_ptr));
  return finish(plan, stmt, std::move(read.rows), read.where_applied, cancel);
}

}  // namespace dz::sql
