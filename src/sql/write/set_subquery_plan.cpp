#include "sql/write/set_subquery_plan.hpp"

#include "sql/eval/column_map.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/select/from_list.hpp"
#include "sql/select/outer_binding.hpp"
#include "sql/select/prepare_expr.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/write/triggers.hpp"
#include "sql/write/write_select.hpp"
#include "txn/manager.hpp"

namespace dz::sql {

Result<Assignment, SqlError> prepare_assignment(const WriteContext& ctx, const Assignment& assignment,
                                                const TableSchema& table, std::string_view written) {
  const Expr& e = assignment.second;
  if (!expr_contains_subquery(e) || has_conditional_subquery(e)) return assignment;
  const CteMap& none = statement_ctes(ctx);
  const SourceScope scope = target_scope(table, written);
  const SubqueryRunner runner = make_subquery_runner(write_select_context(ctx, none));
  const SubqueryCallback callback = [&](const SelectStmt& stmt,
                                        RowsWanted wanted) -> Result<std::optional<SubqueryResult>, SqlError> {
    Expr probe(expr::ScalarSubquery{Box<SelectStmt>(stmt)});
    if (DZ_TRY(bind_outer_row(ctx.schema, &none, probe, scope, std::nullopt, ctx.cancel))) {
      return std::optional<SubqueryResult>();
    }
    return std::optional<SubqueryResult>(DZ_TRY(run_subquery(runner, stmt, wanted)));
  };
  return Assignment{assignment.first, DZ_TRY(prepare_expr(e, callback))};
}

Result<std::optional<SetSubqueryPlan>, SqlError> plan_set_subqueries(const WriteContext& ctx,
                                                                     std::span<const Assignment> prepared,
                                                                     const TableSchema& table,
                                                                     std::string_view written) {
  SetSubqueryPlan plan;
  bool any = false;
  for (const Assignment& a : prepared) {
    plan.has_subquery.push_back(expr_contains_subquery(a.second));
    any = any || plan.has_subquery.back();
  }
  if (!any) return std::optional<SetSubqueryPlan>();
  plan.scope = target_scope(table, written);
  plan.width = table.columns.size();
  const CteMap& none = statement_ctes(ctx);
  for (const Assignment& a : prepared) {
    plan.set_columns.push_back(a.first);
    Expr planned = a.second;
    DZ_CHECK(extract_correlated_subqueries(planned, plan.subqueries, ctx.schema, &none, plan.scope, plan.width,
                                           ctx.cancel));
    plan.planned.push_back(std::move(planned));
  }
  return std::optional<SetSubqueryPlan>(std::move(plan));
}

namespace {

bool has_update_trigger(const Schema& schema, const TableSchema& table) {
  for (const TriggerDef& t : schema.triggers_of_table(table.name)) {
    if (!t.enabled) continue;
    if (t.timing != TriggerTiming::Before && t.timing != TriggerTiming::After) continue;
    for (const TriggerEvent& e : t.events) {
      if (e.kind == TriggerEvent::Kind::Update) return true;
    }
  }
  return false;
}

}  // namespace

Result<bool, SqlError> take_statement_snapshot(SetSubqueryPlan& plan, const WriteContext& ctx,
                                               const TableSchema& table) {
  for (const SubqueryPlan& p : plan.subqueries) {
    if (!p.captured.empty()) return false;
  }
  const bool needed = has_update_trigger(ctx.schema, table) || !ctx.schema.fk_children(table.name).empty() ||
                      !table.foreign_keys.empty();
  if (!needed) return false;
  using S = txn::WriteTxn::State;
  switch (ctx.txn.state()) {
    case S::Healthy: break;
    case S::Interrupted: return fail(SqlError::interrupted());
    case S::TxnIdExhausted: return fail(SqlError(storage::StorageError(storage::StorageErrorKind::TxnIdExhausted)));
    case S::Failed: return fail(SqlError(storage::StorageError(storage::StorageErrorKind::TransactionFailed)));
  }
  if (ctx.cancel != nullptr && ctx.cancel->is_cancelled()) return fail(SqlError::interrupted());
  txn::ReadTxn snapshot = ctx.txn.manager().begin_read();
  snapshot.set_overlay(ctx.txn.table_overlay());
  snapshot.set_cancel_token(ctx.txn.cancel_token());
  // Shared handles, not the bodies: every later write goes through
  // `make_mut`, which copies a body the snapshot still holds, so the
  // snapshot keeps the pages as they are now.
  txn::SnapshotPageCache& pages = snapshot.page_cache();
  for (const auto& [id, handle] : ctx.txn.dirty_pages()) pages.insert_or_assign(id, handle);
  if (ctx.cancel != nullptr && ctx.cancel->is_cancelled()) return fail(SqlError::interrupted());
  plan.snapshot.reset();
  plan.snapshot.emplace(std::move(snapshot));
  return true;
}

Result<std::vector<Assignment>, SqlError> resolve_row_assignments(SetSubqueryPlan& plan, const WriteContext& ctx,
                                                                  const TableSchema& table,
                                                                  std::span<const Value> row) {
  const CteMap& none = statement_ctes(ctx);
  const SubqueryRunner runner =
      plan.snapshot ? make_subquery_runner(SelectContext<txn::ReadTxn>{*plan.snapshot, ctx.schema, none, ctx.cancel})
                    : make_subquery_runner(write_select_context(ctx, none));
  const SubqueryApplier applier(ctx.schema, &none, plan.scope, plan.width, plan.subqueries, runner, ctx.cancel);
  EvalSession session = ctx.session();
  session.columns = &table.ensure_column_map();
  session.row = row;
  std::vector<Assignment> out;
  out.reserve(plan.planned.size());
  for (size_t i = 0; i < plan.planned.size(); ++i) {
    if (!plan.has_subquery[i]) {
      out.emplace_back(plan.set_columns[i], plan.planned[i]);
      continue;
    }
    Value v = DZ_TRY(eval_expr_with_session(plan.planned[i], EvalContext{session, &applier}));
    out.emplace_back(plan.set_columns[i], Expr(expr::Literal{std::move(v)}));
  }
  return out;
}

}  // namespace dz::sql
