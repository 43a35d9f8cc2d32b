#include "sql/write/delete_executor.hpp"

#include <stdexcept>

#include "sql/eval/column_map.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/write/batched_delete.hpp"
#include "sql/write/change_request.hpp"
#include "sql/write/dml_statement.hpp"
#include "sql/write/mutation.hpp"
#include "sql/write/referential_actions.hpp"
#include "sql/write/returning.hpp"
#include "sql/write/table_bookkeeping.hpp"
#include "sql/write/target_rows.hpp"
#include "sql/write/view_dml.hpp"

namespace dz::sql {

Result<std::optional<ExecutionResult>, SqlError> delete_all_rows(
    const WriteContext& ctx, const TableSchema& table, std::string_view written, bool has_where,
    const std::optional<std::vector<SelectColumn>>& returning) {
  using Out = std::optional<ExecutionResult>;
  if (has_where || !direct_delete_paths()) return Out();
  if (!ctx.schema.fk_children(table.name).empty()) return Out();
  const std::string name = str_to_ascii_lowercase(written);
  if (name != table.name && !ctx.schema.fk_children(name).empty()) return Out();
  if (has_delete_trigger(ctx.schema, table.name)) return Out();
  if (returning && !table.foreign_keys.empty()) return Out();
  const EvalSession session = ctx.session();
  std::vector<ReturningPair> pairs;
  if (returning) {
    MutationTargets all = DZ_TRY(scan_mutation_targets(ctx.txn, table, nullptr, session));
    for (TargetRow& row : all.rows) {
      pairs.push_back(ReturningPair{std::move(row.row), std::nullopt});
    }
    if (pairs.empty()) return Out(DZ_TRY(build_returning_result(table, *returning, pairs, session)));
  }
  const uint64_t count = DZ_TRY(ctx.txn.clear_table(table.name));
  for (const IndexDef& index : table.indexes) DZ_TRY(ctx.txn.clear_table(index_tree_name(table.name, index.name)));
  if (!returning) return Out(ExecutionResult::rows_affected(count));
  return Out(DZ_TRY(build_returning_result(table, *returning, pairs, session)));
}

Result<ExecutionResult, SqlError> execute_delete(const WriteContext& outer, const DeleteStmt& stmt, const CteMap* ctes) {
  // Subqueries see the WITH list around the statement.
  WriteContext ctx = outer;
  ctx.ctes = ctes;
  if (const ViewDef* view = ctx.schema.view(str_to_ascii_lowercase(stmt.table))) {
    return delete_through_view(ctx, stmt, *view);
  }
  const TableSchema& table = *DZ_TRY(resolve_dml_target(ctx, stmt.table));
  PreparedWhere where = DZ_TRY(prepare_dml_where(ctx, table, stmt.table, stmt.where_clause));
  note_table_written(ctx.schema, table.name);
  if (has_ann_index(table)) DZ_TRY(drop_persisted_ann_segment(ctx.txn, table.name));
  const EvalSession session = ctx.session();
  const Expr* filter = where.where ? &*where.where : nullptr;
  // Rows a correlated clause narrowed are all the statement may delete: the
  // direct path would empty the table however few of them there are.
  if (!where.candidates) {
    auto direct = DZ_TRY(delete_all_rows(ctx, table, stmt.table, filter != nullptr, stmt.returning));
    if (direct) return std::move(*direct);
  }
  // A DELETE that goes as one batch reads of each row only the columns its
  // index entries, WHERE and RETURNING need; the row-by-row road (triggers,
  // foreign keys) reads them whole.
  const Expr* written_where = stmt.where_clause ? &**stmt.where_clause : nullptr;
  const TargetColumns wanted =
      where.candidates ? TargetColumns() : batched_delete_columns(ctx, table, written_where, stmt.returning);
  MutationTargets candidates = where.candidates
                                   ? MutationTargets{std::move(*where.candidates), false}
                                   : DZ_TRY(scan_mutation_targets(ctx.txn, table, filter, session, wanted));
  std::vector<TargetRow> rows =
      candidates.where_applied ? std::move(candidates.rows)
                               : DZ_TRY(filter_targets_by_where(std::move(candidates.rows), filter, table, session));
  auto request = DZ_TRY(build_change_request(ctx, table, std::nullopt, stmt.returning.has_value(), std::move(rows),
                                             true));
  if (wanted && !deletes_as_batch(*request)) {
    throw std::logic_error("a DELETE read part of its rows but cannot take the batched road");
  }
  if (deletes_as_batch(*request)) {
    MutationOutcome outcome = DZ_TRY(delete_rows_batched(ctx, std::move(request)));
    return finish_dml_result(std::move(outcome), table, stmt.returning, session);
  }
  std::vector<PendingNoActionCheck> pending;
  MutationOutcome outcome = DZ_TRY(mutate_row(ctx, std::move(request), pending));
  DZ_TRY(run_pending_no_action_checks(ctx, pending));
  return finish_dml_result(std::move(outcome), table, stmt.returning, session);
}

}  // namespace dz::sql
