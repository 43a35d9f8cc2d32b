#include "sql/compiled/compiled_scan.hpp"


#include "sql/access/covering_index_scan.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/key_order.hpp"
#include "sql/access/scan_predicate.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/compiled/compiled_key.hpp"
#include "sql/compiled/counters.hpp"
#include "sql/select/index_count.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/projection.hpp"
#include "sql/select/shared_rows.hpp"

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

// A road's table-wide rows, the WHERE applied, as the SELECT list's output.
Result<QueryResult, SqlError> project_direct(const DirectProjection& direct, std::vector<Row> rows,
                                             const CancelFlag* cancel) {
  DZ_CHECK(check_cancel(cancel));
  if (direct.whole_rows) return QueryResult{direct.names, std::move(rows)};
  // Each row is narrowed in its own storage. Ascending positions (each
  // column once, as a plain SELECT list names them) are moved down in place:
  // positions[i] is at least i, so no value an earlier output wrote over is
  // read again.
  const size_t n = direct.positions.size();
  const std::vector<size_t>& at = direct.positions;
  bool ascending = true;
  for (size_t i = 1; ascending && i < n; ++i) ascending = at[i - 1] < at[i];
  if (ascending) {
    for (Row& row : rows) {
      for (size_t i = 0; i < n; ++i) {
        if (at[i] != i) row[i] = std::move(row[at[i]]);
      }
      row.resize(n);
    }
    return QueryResult{direct.names, std::move(rows)};
  }
  // Any other list (a row as wide as the table holds it unless it repeats
  // columns past that width): the picked values go through one scratch row,
  // so no row is allocated.
  Row picked(n);
  for (Row& row : rows) {
    for (size_t i = 0; i < n; ++i) {
      Value& v = row[direct.positions[i]];
      picked[i] = direct.last_use[i] ? std::move(v) : v;
    }
    if (row.size() < n) row.resize(n);
    for (size_t i = 0; i < n; ++i) row[i] = std::move(picked[i]);
    row.resize(n);
  }
  return QueryResult{direct.names, std::move(rows)};
}

// A planned road's rows: projected directly when the road applied the
// WHERE and nothing is left for the pipeline to check or compute.
Result<QueryResult, SqlError> finish_read(const CompiledScanPlan& plan, const SelectStmt& stmt, AccessRows read,
                                          const CancelFlag* cancel) {
  // The ordered form's rows here come in key order, not the ORDER BY's.
  if (plan.direct && plan.references_resolve && read.where_applied && !plan.key_orders) {
    return project_direct(*plan.direct, std::move(read.rows), cancel);
  }
  return finish(plan, stmt, std::move(read.rows), read.where_applied, cancel);
}

// Rows in ORDER BY order that passed the WHERE, cut by OFFSET and LIMIT and
// projected as the pipeline would: nothing is left for it to check.
// `passed`: leading rows of the OFFSET the read left out.
Result<QueryResult, SqlError> cut_and_project(const CompiledScanPlan& plan, const SelectStmt& stmt,
                                              std::vector<Row> rows, const CancelFlag* cancel, uint64_t passed = 0) {
  DZ_CHECK(offset_then_limit(rows, stmt.limit, stmt.offset, cancel, passed));
  return project_direct(*plan.direct, std::move(rows), cancel);
}


}  // namespace

CompiledScanPlan make_compiled_scan_plan(SimpleSelectPlan simple, const SelectStmt& stmt) {
  // Built now, so that runs on several threads only read it.
  (void)simple.table.ensure_column_map();
  CompiledScanPlan plan{std::move(simple), std::nullopt, std::nullopt, nullptr, false, false, nullptr,
                        std::make_shared<TreeMemo>()};
  plan.where_columns_resolve =
      check_where_columns(plan.simple.where_expr, plan.simple.table.ensure_column_map()).has_value();
  if (plan.simple.key_template) {
    std::vector<KeyOperand> operands;
    for (const KeySlot& slot : *plan.simple.key_template) operands.push_back(KeyOperand{slot.source});
    plan.key_operands = std::move(operands);
    plan.key_exact = split_conjuncts(plan.simple.where_expr).size() == plan.simple.table.primary_key.size();
  }
  if (!plan.simple.decode) plan.whole_row = std::make_shared<const RowTemplate>(plan.simple.table);
  if (!plan.key_operands) plan.paths = ScanPathCache::for_where(plan.simple.table, &plan.simple.where_expr);
  for (const IndexDef& index : plan.simple.table.indexes) {
    path::IndexScan over;
    over.index_name = index.name;
    plan.covering.push_back(covering_index_columns(plan.simple.table, AccessPath(std::move(over)),
                                                   plan.simple.needed_columns));
  }
  const PipelineInput in{plan.simple.table.columns, stmt, plan.simple.table.columns.size(), nullptr, nullptr, true};
  plan.references_resolve = check_column_references(in).has_value();
  // A list of column names, bare or qualified, needs no evaluation once the WHERE is
  // settled (the key form's names key columns only; a covering scan may
  // enforce all of it). Its names are the general projection's.
  for (const SelectColumn& item : stmt.columns) {
    const bool plain = item.kind == SelectColumn::Kind::AllColumns ||
                       (item.kind == SelectColumn::Kind::Expr && ((*item.expr)->as<expr::Column>() != nullptr ||
                                                                  (*item.expr)->as<expr::QualifiedColumn>() != nullptr));
    if (!plain) return plan;
  }
  const TableSchema& table = plan.simple.table;
  std::vector<size_t> positions;
  if (const auto* list = std::get_if<decode::ColumnList>(&plan.simple.row_plan)) {
    positions = list->positions;
  } else if (std::holds_alternative<decode::WholeRow>(plan.simple.row_plan)) {
    for (size_t i = 0; i < table.columns.size(); ++i) positions.push_back(i);
  } else {
    return plan;
  }
  auto named = project_rows(table.columns, stmt.columns, {}, nullptr, nullptr);
  if (!named || named->columns.size() != positions.size()) return plan;
  std::vector<bool> last_use(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    last_use[i] = std::find(positions.begin() + static_cast<std::ptrdiff_t>(i) + 1, positions.end(), positions[i]) ==
                  positions.end();
  }
  bool whole_rows = positions.size() == table.columns.size();
  for (size_t i = 0; whole_rows && i < positions.size(); ++i) whole_rows = positions[i] == i;
  plan.direct = DirectProjection{std::move(positions), std::move(named->columns), std::move(last_use), whole_rows};
  return plan;
}

CompiledScanPlan make_ordered_scan_plan(SimpleSelectPlan simple, const SelectStmt& stmt) {
  CompiledScanPlan plan = make_compiled_scan_plan(std::move(simple), stmt);
  // Projected directly only once every name is known to resolve; else the
  // pipeline reports the error.
  if (!plan.references_resolve) plan.direct.reset();
  plan.key_orders = std::make_shared<KeyOrderChoices>();
  return plan;
}

namespace {

// The planned path's rows; the WHERE's columns were checked when the plan
// was made, or are checked now and fail the run as they always would.
Result<AccessRows, SqlError> read_path(const CompiledScanPlan& plan, const Expr* where, ScanSource& source,
                                       std::optional<uint64_t> limit, const AccessPath& path,
                                       const PlannedDecode* planned, KeyWalk walk) {
  const TableSchema& table = plan.simple.table;
  if (plan.where_columns_resolve) {
    return execute_checked_access_path(source, table, where, limit, path, planned, walk);
  }
  return execute_access_path(source, table, where, limit, path, planned, walk);
}

// The ordered form over a planned path: the general road's read of the
// path in its key order, or nothing when the run is the general road's. A
// full scan is left there too: its ORDER BY ... LIMIT may be answered by
// the fused top-k, which places rows of equal ORDER BY values its own way.
Result<std::optional<QueryResult>, SqlError> ordered_read(const CompiledScanPlan& plan, const SelectStmt& stmt,
                                                          const Expr* where, ScanSource& source, const AccessPath& path,
                                                          const PlannedDecode* planned, const CancelFlag* cancel) {
  using Out = std::optional<QueryResult>;
  const TableSchema& table = plan.simple.table;
  if (std::holds_alternative<path::FullScan>(path)) return Out();
  const std::optional<KeyOrderRead> order = plan.key_orders->choose(stmt, table, path);
  if (!order || !order->sorted) return Out();
  // A LIMIT or OFFSET that is no integer fails on the general road.
  auto rows = key_order_row_budget(stmt);
  if (!rows) return Out();
  count(compiled_counters().planned_scans);
  KeyWalk walk;
  if (order->backward) walk = KeyWalk{KeyDirection::Backward, order->tied_columns};
  walk.pass_over = key_order_offset(stmt);
  AccessRows read = DZ_TRY(read_path(plan, where, source, *rows, path, planned, walk));
  if (plan.direct && read.where_applied) {
    return Out(DZ_TRY(cut_and_project(plan, stmt, std::move(read.rows), cancel, read.passed_over)));
  }
  PipelineInput in{table.columns, stmt, table.columns.size(), cancel, nullptr, read.where_applied};
  in.ordered = true;
  in.offset_passed = read.passed_over;
  in.source_map = &table.ensure_column_map();
  return Out(DZ_TRY(run_select_pipeline(std::move(read.rows), in)));
}

// What the plan found its path's index to cover; none for an index the
// table lacks.
const std::optional<std::vector<std::pair<size_t, size_t>>>* plan_covering(const CompiledScanPlan& plan,
                                                                          const path::IndexScan& scan) {
  const std::vector<IndexDef>& indexes = plan.simple.table.indexes;
  for (size_t i = 0; i < indexes.size() && i < plan.covering.size(); ++i) {
    if (indexes[i].name == scan.index_name) return &plan.covering[i];
  }
  return nullptr;
}

Result<QueryResult, SqlError> planned_read(const CompiledScanPlan& plan, const SelectStmt& stmt, const Expr* where,
                                           ScanSource& source, const AccessPath& path, const PlannedDecode* planned,
                                           const CancelFlag* cancel) {
  const TableSchema& table = plan.simple.table;
  count(compiled_counters().planned_scans);
  if (const auto* index_path = std::get_if<path::IndexScan>(&path)) {
    if (const auto* covered = plan_covering(plan, *index_path); covered != nullptr && *covered) {
      count(compiled_counters().covering_scans);
      if (plan.direct && index_scan_covers_where(table, *where, path)) {
        count(compiled_counters().direct_covering_scans);
        std::vector<Row> rows =
            DZ_TRY(covering_index_scan(source, table, *index_path, **covered, plan.direct->positions));
        return QueryResult{plan.direct->names, std::move(rows)};
      }
      std::vector<Row> rows = DZ_TRY(covering_index_table_rows(source, table, *index_path, **covered));
      return finish(plan, stmt, std::move(rows), false, cancel);
    }
  }
  AccessRows read = DZ_TRY(read_path(plan, where, source, std::nullopt, path, planned, KeyWalk{}));
  return finish_read(plan, stmt, std::move(read), cancel);
}

Result<QueryResult, SqlError> key_lookup(const CompiledScanPlan& plan, const SelectStmt& stmt, const Expr* where,
                                         txn::ReadTxn& snapshot, const PlannedDecode* planned,
                                         const CancelFlag* cancel) {
  const SimpleSelectPlan& simple = plan.simple;
  const TableSchema& table = simple.table;
  bool planner_reads = false;
  auto key = DZ_TRY(encode_compiled_key(*plan.key_operands, table, &planner_reads));
  if (key) {
    count(compiled_counters().key_lookups);
    MemoScanSource source(snapshot, *plan.trees);
    auto value = source.get(simple.table_name, *key);
    if (!value) return fail(SqlError(std::move(value).error()));
    std::vector<Row> rows;
    if (*value && plan.key_exact) {
      rows.push_back(DZ_TRY(EntryQualifier(table, where, planned, cancel).produce(*key, **value)));
    } else if (*value) {
      std::optional<Row> row = DZ_TRY(scan_entry_passes_filter(table, *key, **value, where, planned, cancel));
      if (row) rows.push_back(std::move(*row));
    }
    if (!plan.direct) return finish(plan, stmt, std::move(rows), true, cancel);
    if (plan.key_orders) {
      // At most one row, in any order the ORDER BY's; a LIMIT or OFFSET
      // that is no integer fails as the pipeline's sort would fail it
      // (LIMIT first).
      DZ_CHECK(key_order_row_budget(stmt));
      return cut_and_project(plan, stmt, std::move(rows), cancel);
    }
    return project_direct(*plan.direct, std::move(rows), cancel);
  }
  // No key in the column's type: every row is tested by the WHERE. A key
  // that failed to evaluate or an answer that made none: the path the
  // planner gives the WHERE then.
  const AccessPath path = planner_reads ? plan_access_path(table, where, true) : AccessPath(path::FullScan{});
  AccessRows read = DZ_TRY(execute_access_path(snapshot, table, where, std::nullopt, path, planned));
  return finish_read(plan, stmt, std::move(read), cancel);
}

}  // namespace

Result<std::optional<QueryResult>, SqlError> execute_compiled_scan(const CompiledScanPlan& plan,
                                                                   const SelectStmt& stmt, txn::ReadTxn& snapshot) {
  return execute_compiled_scan_over(plan, stmt, plan.simple.where_expr, snapshot);
}

Result<std::optional<QueryResult>, SqlError> execute_compiled_scan_over(const CompiledScanPlan& plan,
                                                                        const SelectStmt& stmt, const Expr& run_where,
                                                                        txn::ReadTxn& snapshot) {
  using Out = std::optional<QueryResult>;
  const SimpleSelectPlan& simple = plan.simple;
  const TableSchema& table = simple.table;
  const CancelFlag* cancel = snapshot.cancel_token().empty() ? nullptr : &snapshot.cancel_token();
  const Expr* where = &run_where;
  std::optional<PlannedDecode> planned;
  if (simple.decode) {
    planned = PlannedDecode{&*simple.decode, &table.ensure_column_map(), where};
  } else if (plan.whole_row) {
    planned = PlannedDecode{nullptr, &table.ensure_column_map(), where, plan.whole_row.get()};
  }
  const PlannedDecode* planned_ptr = planned ? &*planned : nullptr;
  if (plan.key_operands) return Out(DZ_TRY(key_lookup(plan, stmt, where, snapshot, planned_ptr, cancel)));
  // The path choices are keyed on the plan's own WHERE.
  const bool own_where = where == &simple.where_expr;
  const std::shared_ptr<const AccessPath> kept = plan.paths && own_where ? plan.paths->choose(table, *where) : nullptr;
  const AccessPath planned_path = kept ? AccessPath{} : plan_access_path(table, where, true);
  const AccessPath& path = kept ? *kept : planned_path;
  MemoScanSource source(snapshot, *plan.trees);
  if (plan.key_orders) return ordered_read(plan, stmt, where, source, path, planned_ptr, cancel);
  return Out(DZ_TRY(planned_read(plan, stmt, where, source, path, planned_ptr, cancel)));
}

}  // namespace dz::sql
