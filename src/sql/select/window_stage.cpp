// Window calls are computed after WHERE, grouping and HAVING and before
// DISTINCT, ORDER BY and LIMIT: each call becomes a trailing column of the
// rows, and the pipeline runs again over the widened rows.
#include "sql/select/window_stage.hpp"

#include <string>

#include "sql/eval/collate.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/parser/output_name.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/select/window_frame.hpp"
#include "sql/select/window_functions.hpp"
#include "sql/select/window_sort.hpp"

namespace dz::sql {

namespace {

// The node kinds whose operands the stage searches for window calls; any
// other node (BETWEEN, LIKE, IN lists, COLLATE, subqueries) keeps its
// window calls, and evaluation rejects them there.
bool searched_node(const Expr& e) {
  return e.as<expr::BinaryOp>() || e.as<expr::UnaryOp>() || e.as<expr::IsNull>() || e.as<expr::IsNotNull>() ||
         e.as<expr::Function>() || e.as<expr::IsDistinctFrom>() || e.as<expr::Case>() || e.as<expr::Coalesce>() ||
         e.as<expr::Cast>() || e.as<expr::ArrayLiteral>() || e.as<expr::Quantified>();
}

template <class E, class F>
void for_each_window_call(E& root, F&& on_call) {
  walk_operands(root, [&](E& e) {
    if (e.template as<expr::WindowFunction>()) {
      on_call(e);
      return WalkStep::Skip;
    }
    return searched_node(e) ? WalkStep::Descend : WalkStep::Skip;
  });
}

struct WindowCall {
  std::string name;  // upper-cased
  std::vector<Expr> args;
  WindowSpec spec;
};

std::optional<Collation> call_collation(const expr::WindowFunction& w, const ColumnMap& columns) {
  for (const Expr& a : w.args) {
    if (auto c = collation_from_code(expr_explicit_collation(a))) return c;
  }
  for (const Expr& a : w.args) {
    if (auto c = collation_from_code(expr_collation(a, &columns))) return c;
  }
  return std::nullopt;
}

void extract_window_calls(Expr& e, uint64_t& next_column, std::vector<WindowCall>& calls, const ColumnMap& columns) {
  for_each_window_call(e, [&](Expr& node) {
    auto& w = *node.as<expr::WindowFunction>();
    const std::optional<Collation> collation = call_collation(w, columns);
    calls.push_back(WindowCall{str_to_ascii_uppercase(w.name), std::move(w.args), std::move(w.spec)});
    node = Expr(expr::InputRef{next_column++, collation});
  });
}

struct ArgumentRange {
  size_t min;
  size_t max;
};

std::optional<ArgumentRange> window_function_arguments(std::string_view name) {
  if (name == "ROW_NUMBER" || name == "RANK" || name == "DENSE_RANK") return ArgumentRange{0, 0};
  if (name == "NTILE" || name == "FIRST_VALUE" || name == "LAST_VALUE" || name == "SUM" || name == "AVG" ||
      name == "MIN" || name == "MAX") {
    return ArgumentRange{1, 1};
  }
  if (name == "LAG" || name == "LEAD") return ArgumentRange{1, 3};
  if (name == "COUNT") return ArgumentRange{0, 1};
  return std::nullopt;
}

Result<WindowFramePlan, SqlError> resolve_window_call(const WindowCall& call, const CancelFlag* cancel) {
  const auto range = window_function_arguments(call.name);
  if (!range) return fail(SqlError::unsupported("window function: " + call.name));
  if (call.args.size() < range->min || call.args.size() > range->max) {
    return fail(SqlError::parse("invalid number of arguments for " + call.name));
  }
  return resolve_window_frame(call.name, !call.spec.order_by.empty(), call.spec.frame, cancel);
}

Result<ValueMatrix, SqlError> argument_matrix(const WindowCall& call, std::span<const Row> rows,
                                              const WindowEvalEnv& env) {
  ValueMatrix m = DZ_TRY(make_value_matrix(rows.size(), call.args.size()));
  if (call.args.empty()) return m;
  EvalSession session;
  session.columns = &env.columns;
  session.cancel = env.cancel;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(env.cancel));
    session.row = rows[r];
    for (size_t j = 0; j < call.args.size(); ++j) {
      m.values[r * m.width + j] = DZ_TRY(eval_expr_with_session(call.args[j], EvalContext{session, env.apply}));
    }
  }
  return m;
}

}  // namespace

bool expr_has_window_call(const Expr& e) {
  bool found = false;
  for_each_window_call(e, [&](const Expr&) { found = true; });
  return found;
}

Result<QueryResult, SqlError> evaluate_window_functions(std::vector<Row> rows, const PipelineInput& in) {
  DZ_CHECK(check_cancel(in.cancel));
  const ColumnMap columns = column_map_of(in.source_columns);
  SelectStmt rewritten = in.stmt;
  std::vector<WindowCall> calls;
  uint64_t next_column = in.row_width;
  for (SelectColumn& item : rewritten.columns) {
    if (item.kind != SelectColumn::Kind::Expr) continue;
    const std::string written = expr_output_name(**item.expr);
    extract_window_calls(**item.expr, next_column, calls, columns);
    if (!item.alias && expr_output_name(**item.expr) != written) item.alias = written;
  }
  if (calls.empty()) {
    const PipelineInput again{in.source_columns, in.stmt, in.row_width, in.cancel, in.subquery_apply, false};
    return run_select_pipeline(std::move(rows), again);
  }

  std::vector<WindowCallInput> inputs(calls.size());
  for (size_t k = 0; k < calls.size(); ++k) {
    DZ_CHECK(check_cancel(in.cancel));
    inputs[k].name = calls[k].name;
    inputs[k].frame = DZ_TRY(resolve_window_call(calls[k], in.cancel));
    inputs[k].has_order_by = !calls[k].spec.order_by.empty();
    inputs[k].collation = calls[k].args.empty() ? Collation::Binary : expr_item_collation(calls[k].args[0], columns);
  }
  if (rows.empty()) {
    const std::vector<ColumnDef> outputs = DZ_TRY(derive_output_columns(in.stmt.columns, in.source_columns));
    QueryResult empty;
    for (const ColumnDef& c : outputs) empty.columns.push_back(c.name);
    return empty;
  }

  const WindowEvalEnv env{columns, in.cancel, in.subquery_apply};
  std::vector<ValueMatrix> arguments;
  arguments.reserve(calls.size());
  for (size_t k = 0; k < calls.size(); ++k) {
    if (k % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(in.cancel));
    arguments.push_back(DZ_TRY(argument_matrix(calls[k], rows, env)));
    inputs[k].args = &arguments.back();
  }
  ValueMatrix results = DZ_TRY(make_value_matrix(rows.size(), calls.size()));

  std::vector<const WindowSpec*> specs;
  for (const WindowCall& call : calls) specs.push_back(&call.spec);
  WindowSortPlan plan = DZ_TRY(plan_window_sorts(specs, columns, in.cancel));
  for (size_t k = 0; k < calls.size(); ++k) {
    if (k % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(in.cancel));
    const WindowSort* sort = DZ_TRY(build_window_sort(plan, k, calls[k].spec, rows, env));
    for (size_t part = 0; part < sort->partitions.size(); ++part) {
      if (part % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(in.cancel));
      const auto [begin, end] = sort->partitions[part];
      DZ_CHECK(compute_window_partition(inputs[k], *sort, begin, end, results, k, in.cancel));
    }
    release_window_sort(plan, k);
  }

  for (size_t r = 0; r < rows.size(); ++r) {
    if (r % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(in.cancel));
    const auto values = results.row(r);
    rows[r].insert(rows[r].end(), values.begin(), values.end());
  }
  DZ_CHECK(check_cancel(in.cancel));
  rewritten.where_clause.reset();
  rewritten.group_by.clear();
  rewritten.having.reset();
  const PipelineInput next{in.source_columns, rewritten, in.row_width + calls.size(), in.cancel, in.subquery_apply,
                           true};
  return run_select_pipeline(std::move(rows), next);
}

}  // namespace dz::sql
