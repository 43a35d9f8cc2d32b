// The pipeline's route to window functions: straight to the window stage,
// or first grouping when the statement also aggregates.
#include "sql/access/decode_plans.hpp"
#include "sql/parser/output_name.hpp"
#include "sql/select/aggregate_values.hpp"
#include "sql/select/grouping.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/select/window_stage.hpp"

namespace dz::sql {

namespace {

// HAVING of a window route's group: on an unknown column, again over the
// values of the SELECT items that hold no window call.
Result<bool, SqlError> window_group_having(const Expr& having, const RowGroup& group, const SelectStmt& s,
                                           const PipelineInput& in, const ColumnMap& source) {
  auto value = eval_group_expr(having, source, group, in.cancel, in.row_width, in.subquery_apply);
  if (!value && value.error().is(SqlError::Kind::ColumnNotFound)) {
    std::vector<SelectColumn> plain;
    for (const SelectColumn& item : s.columns) {
      if (item.kind == SelectColumn::Kind::Expr && !expr_contains_window_function(**item.expr)) plain.push_back(item);
    }
    const std::vector<ColumnDef> outputs = DZ_TRY(derive_output_columns(plain, in.source_columns));
    const ColumnMap output_map = column_map_of(outputs);
    Row row;
    for (const SelectColumn& item : plain) {
      row.push_back(DZ_TRY(eval_group_expr(**item.expr, source, group, in.cancel, in.row_width, in.subquery_apply)));
    }
    const Expr resolved = DZ_TRY(resolve_aggregates(having, source, group, in.cancel, in.subquery_apply));
    EvalSession session;
    session.columns = &output_map;
    session.cancel = in.cancel;
    session.row = row;
    value = eval_expr_with_session(resolved, EvalContext{session, in.subquery_apply});
  }
  if (!value) return fail(std::move(value).error());
  return filter_passes(*value);
}

}  // namespace

Result<QueryResult, SqlError> route_to_window_stage(std::vector<Row> rows, const PipelineInput& in) {
  const ColumnMap source = column_map_of(in.source_columns);
  SelectStmt copy = in.stmt;
  std::vector<Expr> calls;
  for (SelectColumn& item : copy.columns) {
    if (item.kind != SelectColumn::Kind::Expr) continue;
    std::optional<std::string> written;
    if (!item.alias) written = expr_output_name(**item.expr);
    extract_aggregate_calls(**item.expr, calls, in.row_width, source);
    if (written && expr_output_name(**item.expr) != *written) item.alias = *written;
  }
  for (OrderByItem& item : copy.order_by) extract_aggregate_calls(*item.expr, calls, in.row_width, source);
  if (calls.empty() && copy.group_by.empty() && !copy.having) return evaluate_window_functions(std::move(rows), in);
  for (const SelectColumn& item : copy.columns) {
    if (item.kind != SelectColumn::Kind::Expr) return fail(SqlError::unsupported("SELECT * with GROUP BY"));
  }
  DZ_CHECK(check_cancel(in.cancel));
  const std::vector<Expr> group_by = DZ_TRY(resolve_group_by_positions(copy.group_by, copy.columns, source));
  for (const Expr& g : group_by) {
    if (expr_contains_window_function(g)) return fail(SqlError::unsupported("window functions in GROUP BY"));
  }
  const std::vector<RowGroup> groups = DZ_TRY(group_rows_by_key(rows, group_by, source, in.cancel, in.subquery_apply));
  std::vector<Row> group_rows;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (g % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(in.cancel));
    const RowGroup& group = groups[g];
    if (copy.having && !DZ_TRY(window_group_having(**copy.having, group, in.stmt, in, source))) continue;
    Row row = group.empty() ? Row(in.row_width) : *group.front();
    row.resize(in.row_width);
    for (const Expr& call : calls) {
      row.push_back(DZ_TRY(eval_group_expr(call, source, group, in.cancel, in.row_width, in.subquery_apply)));
    }
    group_rows.push_back(std::move(row));
  }
  copy.where_clause.reset();
  copy.group_by.clear();
  copy.having.reset();
  const PipelineInput next{in.source_columns, copy, in.row_width + calls.size(), in.cancel, in.subquery_apply, true};
  return evaluate_window_functions(std::move(group_rows), next);
}

}  // namespace dz::sql
