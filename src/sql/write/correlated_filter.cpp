#include "sql/write/correlated_filter.hpp"

#include "sql/access/access_path.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/select/correlated_apply.hpp"
#include "sql/select/from_list.hpp"
#include "sql/select/keyed_exists.hpp"
#include "sql/select/outer_binding.hpp"
#include "sql/select/prepare_expr.hpp"
#include "sql/select/tree_prefix_counts.hpp"
#include "sql/write/target_rows.hpp"
#include "sql/write/write_select.hpp"

namespace dz::sql {

namespace {

bool truth(const Value& v) {
  if (v.is(ValueKind::Boolean)) return v.as_bool();
  if (v.is(ValueKind::Integer)) return v.as_integer() != 0;
  return !v.is_null();
}

bool cancelled(const CancelFlag* cancel) { return cancel != nullptr && cancel->is_cancelled(); }

// Keeps the rows whose test answers true, in order; the cancel flag is read
// before rows 0, 256, 512, ... and after the last.
template <class Test>
Result<void, SqlError> keep_rows(std::vector<TargetRow>& rows, const CancelFlag* cancel, Test&& test) {
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % 256 == 0 && cancelled(cancel)) return fail(SqlError::interrupted());
    if (!DZ_TRY(test(rows[i].row))) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  if (cancelled(cancel)) return fail(SqlError::interrupted());
  return {};
}

// The plan of an EXISTS conjunct answered by one keyed read of its source;
// nothing when the conjunct does not qualify. A checked plan, whose
// conditions can fail, is left to the per-row filter, which evaluates the
// conjuncts row by row in written order.
std::optional<KeyedExists> lookup_plan(const WriteContext& ctx, const Expr& conjunct, const SourceScope& scope) {
  std::optional<KeyedExists> plan = plan_keyed_exists(conjunct, ctx.schema, &statement_ctes(ctx), scope, ctx.cancel);
  if (plan && plan->split.checked) return std::nullopt;
  return plan;
}

// The target rows as the SELECT roads take them, each followed by its
// position in `rows`, so the keys of the rows a filter keeps are found again.
std::vector<Row> numbered_values(std::vector<TargetRow>& rows) {
  std::vector<Row> values;
  values.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    values.push_back(std::move(rows[i].row));
    values.back().push_back(Value::integer(static_cast<int64_t>(i)));
  }
  return values;
}

// The rows whose values `values` kept, in order.
void keep_numbered(std::vector<TargetRow>& rows, std::vector<Row>& values) {
  std::vector<TargetRow> kept;
  kept.reserve(values.size());
  for (Row& v : values) {
    const auto i = static_cast<size_t>(v.back().as_integer());
    v.pop_back();
    kept.push_back(TargetRow{std::move(rows[i].key), std::move(v)});
  }
  rows = std::move(kept);
}

// Each EXISTS conjunct filters the rows in one pass of the SELECT road's
// keyed filter: its source is read only at the rows' keys when they are
// few, or only its key tree's entries are counted when the key is its one
// condition.
Result<std::optional<Expr>, SqlError> filter_by_lookups(const WriteContext& ctx, const Expr& prepared,
                                                        const SourceScope& scope, std::vector<TargetRow>& rows) {
  if (cancelled(ctx.cancel)) return fail(SqlError::interrupted());
  const CteMap& ctes = statement_ctes(ctx);
  const SubqueryRunner runner = make_subquery_runner(write_select_context(ctx, ctes));
  const TreeEntryCount entries = tree_entry_count_of(ctx.txn);
  const TreePrefixCounts prefix_counts = tree_prefix_counts_of(ctx.txn);
  std::vector<Expr> residual;
  std::vector<Row> values = numbered_values(rows);
  for (const Expr* conjunct : split_conjuncts(prepared)) {
    if (!expr_contains_subquery(*conjunct)) {
      residual.push_back(*conjunct);
      continue;
    }
    const std::optional<KeyedExists> plan = lookup_plan(ctx, *conjunct, scope);
    if (!plan) return fail(SqlError::plan("correlated EXISTS lost its lookup shape"));
    DZ_CHECK(filter_by_keyed_exists(*plan, ctx.schema, scope, runner, entries, prefix_counts, values, ctx.cancel));
  }
  keep_numbered(rows, values);
  if (residual.empty()) return std::optional<Expr>();
  Expr joined = std::move(residual[0]);
  for (size_t i = 1; i < residual.size(); ++i) {
    joined = Expr(expr::BinaryOp{Box<Expr>(std::move(joined)), BinaryOperator::And, Box<Expr>(std::move(residual[i]))});
  }
  return std::optional<Expr>(std::move(joined));
}

Result<void, SqlError> filter_per_row(const WriteContext& ctx, const Expr& prepared, const TableSchema& table,
                                      const SourceScope& scope, std::vector<TargetRow>& rows) {
  const CteMap& none = statement_ctes(ctx);
  const size_t width = table.columns.size();
  Expr planned = prepared;
  std::vector<SubqueryPlan> plans;
  DZ_CHECK(extract_correlated_subqueries(planned, plans, ctx.schema, &none, scope, width, ctx.cancel));
  DZ_CHECK(expect_target_rows(ctx, plans, rows));
  const SubqueryRunner runner = make_subquery_runner(write_select_context(ctx, none));
  const SubqueryApplier applier(ctx.schema, &none, scope, width, plans, runner, ctx.cancel);
  EvalSession session = ctx.session();
  session.columns = &table.ensure_column_map();
  return keep_rows(rows, ctx.cancel, [&](const Row& row) -> Result<bool, SqlError> {
    session.row = row;
    return truth(DZ_TRY(eval_expr_with_session(planned, EvalContext{session, &applier})));
  });
}

// Runs the subqueries that do not read the target row once; leaves the
// others in place.
Result<Expr, SqlError> fold_uncorrelated(const WriteContext& ctx, const Expr& where, const SourceScope& scope) {
  const CteMap& none = statement_ctes(ctx);
  const SubqueryRunner runner = make_subquery_runner(write_select_context(ctx, none));
  const SubqueryCallback callback = [&](const SelectStmt& stmt,
                                        RowsWanted wanted) -> Result<std::optional<SubqueryResult>, SqlError> {
    Expr probe(expr::ScalarSubquery{Box<SelectStmt>(stmt)});
    if (DZ_TRY(bind_outer_row(ctx.schema, &none, probe, scope, std::nullopt, ctx.cancel))) {
      return std::optional<SubqueryResult>();
    }
    return std::optional<SubqueryResult>(DZ_TRY(run_subquery(runner, stmt, wanted)));
  };
  return prepare_expr(where, callback);
}

}  // namespace

bool subquery_lookup_eligible(const WriteContext& ctx, const Expr& where, const TableSchema& table,
                              std::string_view written) {
  const SourceScope scope = target_scope(table, written);
  for (const Expr* conjunct : split_conjuncts(where)) {
    if (!expr_contains_subquery(*conjunct)) continue;
    if (!lookup_plan(ctx, *conjunct, scope)) return false;
  }
  return true;
}

Result<std::optional<Expr>, SqlError> filter_rows_by_subqueries(const WriteContext& ctx, const Expr& where,
                                                                const TableSchema& table, std::string_view written,
                                                                std::vector<TargetRow>& rows) {
  const SourceScope scope = target_scope(table, written);
  const Expr prepared = has_conditional_subquery(where) ? where : DZ_TRY(fold_uncorrelated(ctx, where, scope));
  if (subquery_lookup_eligible(ctx, prepared, table, written)) return filter_by_lookups(ctx, prepared, scope, rows);
  DZ_CHECK(filter_per_row(ctx, prepared, table, scope, rows));
  return std::optional<Expr>();
}

}  // namespace dz::sql
