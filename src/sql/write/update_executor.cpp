#include "sql/write/update_executor.hpp"

#include "sql/write/change_request.hpp"
#include "sql/write/dml_statement.hpp"
#include "sql/write/encoded_row_update.hpp"
#include "sql/write/mutation.hpp"
#include "sql/write/referential_actions.hpp"
#include "sql/write/set_subquery_plan.hpp"
#include "sql/write/table_bookkeeping.hpp"
#include "sql/write/target_rows.hpp"
#include "sql/write/view_dml.hpp"
#include "sql/write/write_select.hpp"

namespace dz::sql {

Result<ExecutionResult, SqlError> execute_update(const WriteContext& outer, const UpdateStmt& stmt, const CteMap* ctes) {
  // Subqueries see the WITH list around the statement.
  WriteContext ctx = outer;
  ctx.ctes = ctes;
  if (const ViewDef* view = ctx.schema.view(str_to_ascii_lowercase(stmt.table))) {
    return update_through_view(ctx, stmt, *view);
  }
  const TableSchema& table = *DZ_TRY(resolve_dml_target(ctx, stmt.table));
  PreparedWhere where = DZ_TRY(prepare_dml_where(ctx, table, stmt.table, stmt.where_clause));
  std::vector<Assignment> assignments;
  assignments.reserve(stmt.assignments.size());
  for (const Assignment& a : stmt.assignments) {
    assignments.push_back(DZ_TRY(prepare_assignment(ctx, a, table, stmt.table)));
  }
  if (std::optional<ExecutionResult> done = DZ_TRY(write_row(ctx, stmt, table))) return std::move(*done);
  std::optional<SetSubqueryPlan> plan = DZ_TRY(plan_set_subqueries(ctx, assignments, table, stmt.table));
  std::vector<std::string> set_columns;
  for (const Assignment& a : assignments) set_columns.push_back(a.first);
  note_table_updated(ctx.schema, table, set_columns);
  if (has_ann_index(table)) DZ_TRY(drop_persisted_ann_segment(ctx.txn, table.name));
  const EvalSession session = ctx.session();
  const Expr* filter = where.where ? &*where.where : nullptr;
  MutationTargets candidates = where.candidates ? MutationTargets{std::move(*where.candidates), false}
                                                : DZ_TRY(scan_mutation_targets(ctx.txn, table, filter, session));
  std::vector<TargetRow> rows =
      candidates.where_applied ? std::move(candidates.rows)
                               : DZ_TRY(filter_targets_by_where(std::move(candidates.rows), filter, table, session));
  RowAssignments per_row;
  bool again = false;
  if (plan) {
    // A SET subquery reads the row it is asked for as the statement read it
    // (a row changed under the statement is refused), so these rows are
    // all its keyed roads are asked for.
    DZ_CHECK(expect_target_rows(ctx, plan->subqueries, rows));
    // Taken before the first row changes, so that it holds what every row's
    // SET subqueries read.
    again = DZ_TRY(take_statement_snapshot(*plan, ctx, table));
    per_row = [&plan, &ctx, &table](std::span<const Value> row) {
      return resolve_row_assignments(*plan, ctx, table, row);
    };
  }
  auto request = DZ_TRY(build_change_request(ctx, table, std::move(assignments), stmt.returning.has_value(),
                                             std::move(rows), true, std::move(per_row), again));
  std::vector<PendingNoActionCheck> pending;
  MutationOutcome outcome = DZ_TRY(mutate_row(ctx, std::move(request), pending));
  DZ_TRY(run_pending_no_action_checks(ctx, pending));
  return finish_dml_result(std::move(outcome), table, stmt.returning, session);
}

}  // namespace dz::sql
