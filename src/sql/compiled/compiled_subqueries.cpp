#include "sql/compiled/compiled_subqueries.hpp"

#include <algorithm>
#include <span>

#include "sql/access/expr_walk.hpp"
#include "sql/compiled/counters.hpp"
#include "sql/compiled/scan_plan_build.hpp"
#include "sql/eval/session.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/convert/parameter_count.hpp"
#include "sql/select/first_row_query.hpp"
#include "sql/select/outer_binding.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/prepare_expr.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/source_merge.hpp"

namespace dz::sql {

namespace {

// The statement reaches the executor's subquery step as it is: one FROM
// item that is neither a table function nor a derived table, no join, and
// no subquery in LIMIT or OFFSET (those run first, on another step).
bool reaches_subquery_step(const SelectStmt& s) {
  return s.joins.empty() && !s.from_subquery && !s.from.empty() && !s.from_args && !s.from_json_table &&
         !limit_holds_subquery(s.limit, s.offset);
}

struct AskedSubquery {
  const SelectStmt* stmt = nullptr;
  RowsWanted wanted = RowsWanted::All;
};

struct TrialFold {
  std::vector<AskedSubquery> inner;  // the inner SELECTs preparation runs, in its order
  SelectStmt folded;                 // the statement with their answers folded in
};

// None unless folding the answers in leaves no subquery. The trial folds
// in empty one-column answers, which every kind of subquery node takes.
std::optional<TrialFold> fold_empty_answers(const SelectStmt& s) {
  std::vector<AskedSubquery> seen;
  const SubqueryCallback empty_answer = [&seen](const SelectStmt& inner,
                                                RowsWanted wanted) -> Result<std::optional<SubqueryResult>, SqlError> {
    seen.push_back(AskedSubquery{&inner, wanted});
    SubqueryResult out;
    out.result.columns.emplace_back();
    return std::optional<SubqueryResult>(std::move(out));
  };
  Result<SelectStmt, SqlError> trial = prepare_select_answered(s, empty_answer);
  if (!trial || select_contains_subquery(*trial)) return std::nullopt;
  return TrialFold{std::move(seen), std::move(*trial)};
}

// Every subquery of the statement stands in its WHERE, the one part of the
// plan a run replaces.
bool subqueries_in_where_only(const SelectStmt& s) {
  if (!s.where_clause || s.having || !s.group_by.empty()) return false;
  for (const SelectColumn& c : s.columns) {
    if (c.expr && expr_contains_subquery(**c.expr)) return false;
  }
  for (const OrderByItem& o : s.order_by) {
    if (expr_contains_subquery(*o.expr)) return false;
  }
  return true;
}

// Every subquery of the WHERE is an IN subquery: its answer folds in as
// the values of a value set, never as a literal.
bool where_folds_value_sets_only(const SelectStmt& s) {
  bool only_sets = true;
  walk_expr(**s.where_clause, [&](const Expr& n) {
    if (n.as<expr::Exists>() || n.as<expr::ScalarSubquery>() || n.as<expr::Quantified>()) only_sets = false;
    return only_sets;
  });
  return only_sets;
}

// The folded statement's scan, run under each call's WHERE: a plan of the
// trial's WHERE holds nothing of its values but the key of a key lookup,
// which a literal standing for an answer could give; the ordered form's
// key-order choices are left out too.
std::optional<CompiledScanPlan> build_outer_scan(const Schema& schema, const SelectStmt& original,
                                                 const SelectStmt& folded) {
  if (!subqueries_in_where_only(original)) return std::nullopt;
  std::optional<CompiledScanPlan> scan = build_scan_plan(schema, folded);
  if (!scan || scan->key_orders || !folded.where_clause) return std::nullopt;
  if (scan->key_operands && !where_folds_value_sets_only(original)) return std::nullopt;
  return scan;
}

// The executor merges views or derived tables into `s` before it runs it.
bool sources_merge_into(const Schema& schema, const SelectStmt& s) {
  const NamedResultTest none = [](std::string_view) { return false; };
  return select_road_switches().inline_views.load(std::memory_order_relaxed) &&
         merge_from_sources(schema, none, s).has_value();
}

// Every subquery of the WHERE is a scalar one: its answer is one value.
bool where_answers_values_only(const SelectStmt& s) {
  bool only_values = true;
  walk_expr(**s.where_clause, [&](const Expr& n) {
    if (n.as<expr::Exists>() || n.as<expr::InSubquery>() || n.as<expr::Quantified>()) only_values = false;
    return only_values;
  });
  return only_values;
}

// The statement with each scalar subquery of its WHERE, all it has, in
// place of a parameter after its own ones that carries the answer on each
// run, and that statement's compiled scan: its key lookup or planned path
// takes the answers as it takes `$N`, and its plan, its path choices and
// its ordered form's key-order choices are its own WHERE's, every run.
std::optional<AnswerParameterScan> build_answer_parameter_scan(const Schema& schema, const SelectStmt& s,
                                                               const std::vector<AskedSubquery>& inner) {
  if (!subqueries_in_where_only(s) || !where_answers_values_only(s)) return std::nullopt;
  // The parameters each run is given, which the entry points check.
  const uint64_t own = highest_parameter(s);
  const ScalarStandIn answer_parameter = [&](const SelectStmt& query) -> std::optional<Expr> {
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i].stmt == &query) return Expr(expr::Parameter{own + 1 + i});
    }
    return std::nullopt;
  };
  auto stmt = std::make_shared<SelectStmt>(s);
  stmt->where_clause = Box<Expr>(stand_in_scalar_subqueries(**s.where_clause, answer_parameter));
  if (select_contains_subquery(*stmt)) return std::nullopt;
  std::optional<CompiledScanPlan> scan = build_scan_plan(schema, *stmt);
  if (!scan) return std::nullopt;
  return AnswerParameterScan{std::move(stmt), std::move(*scan), own};
}

CompiledSubquery compile_subquery(const Schema& schema, const AskedSubquery& asked, bool scans) {
  const SelectStmt& inner = *asked.stmt;
  CompiledSubquery out;
  out.stmt = &inner;
  out.collations = select_output_collations(schema, CteMap{}, inner, 1);
  // An inner SELECT that sources merge into is left to the general road,
  // which runs it merged.
  if (scans && !sources_merge_into(schema, inner)) out.scan = build_scan_plan(schema, inner);
  // A key lookup reads one row at most; any other read of an EXISTS stops
  // at its first row, which the compiled scan, reading every row its path
  // reaches, would not.
  if (asked.wanted == RowsWanted::First && !(out.scan && out.scan->key_operands)) {
    if (std::optional<SelectStmt> first = first_row_query(inner)) {
      out.first_row = std::make_shared<const SelectStmt>(std::move(*first));
      out.scan = scans && !sources_merge_into(schema, *out.first_row) ? build_scan_plan(schema, *out.first_row)
                                                                      : std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<UncorrelatedSubqueries> build_uncorrelated_subqueries(const Schema& schema, const SelectStmt* written,
                                                                    std::shared_ptr<const SelectStmt> planned,
                                                                    bool scans) {
  const SelectStmt& s = *planned;
  if (!select_contains_subquery(s) || !reaches_subquery_step(s)) return std::nullopt;
  if (written != nullptr && !reaches_subquery_step(*written)) return std::nullopt;
  if (sources_merge_into(schema, s)) return std::nullopt;
  Result<bool, SqlError> reads_outer = subqueries_read_from_items(schema, CteMap{}, s, nullptr);
  if (!reads_outer || *reads_outer) return std::nullopt;
  std::optional<TrialFold> trial = fold_empty_answers(s);
  if (!trial) return std::nullopt;
  std::optional<CompiledScanPlan> outer_scan = scans ? build_outer_scan(schema, s, trial->folded) : std::nullopt;
  std::optional<AnswerParameterScan> answered =
      scans ? build_answer_parameter_scan(schema, s, trial->inner) : std::nullopt;
  UncorrelatedSubqueries plan{std::move(planned), {}, std::move(outer_scan), std::move(answered)};
  plan.inner.reserve(trial->inner.size());
  for (const AskedSubquery& asked : trial->inner) plan.inner.push_back(compile_subquery(schema, asked, scans));
  return plan;
}

namespace {

// The rows of one inner SELECT: through its compiled scan where it has one.
Result<SubqueryResult, SqlError> run_inner(const CompiledSubquery& inner, GeneralExecutor& conn,
                                           txn::ReadTxn& snapshot) {
  const SelectStmt& runs = inner.first_row ? *inner.first_row : *inner.stmt;
  std::optional<QueryResult> answered;
  if (inner.scan) {
    answered = DZ_TRY(execute_compiled_scan(*inner.scan, runs, snapshot));
    if (answered) count(compiled_counters().subquery_scans);
  }
  if (!answered) {
    ExecutionResult executed = DZ_TRY(conn.run_select(snapshot, runs));
    if (!executed.is_query()) return fail(SqlError::plan("expected Query result"));
    answered = std::move(executed).take_query();
  }
  SubqueryResult out{std::move(*answered), {}};
  if (out.result.columns.size() == 1) out.collations = inner.collations;
  return out;
}

// The statement's parameters followed by the answers, installed as the
// thread's for the scope's life.
class AnswerParameters {
 public:
  explicit AnswerParameters(std::span<const Value> answers) : saved_(thread_parameters()) {
    std::vector<Value> extended;
    extended.reserve(saved_.size() + answers.size());
    extended.insert(extended.end(), saved_.begin(), saved_.end());
    extended.insert(extended.end(), answers.begin(), answers.end());
    set_thread_parameters(std::move(extended));
    set_thread_answer_parameters(saved_.size() + 1);
  }
  // Reinstalling the statement's own parameters ends the answers' mark.
  ~AnswerParameters() { set_thread_parameters(std::move(saved_)); }
  AnswerParameters(const AnswerParameters&) = delete;
  AnswerParameters& operator=(const AnswerParameters&) = delete;

 private:
  std::vector<Value> saved_;
};

// Each inner SELECT's answer, in the order preparation would run them,
// each failing as its fold would: more than one column, more than one row.
// No row answers NULL.
Result<std::vector<Value>, SqlError> scalar_answers(const UncorrelatedSubqueries& plan, GeneralExecutor& conn,
                                                    txn::ReadTxn& snapshot) {
  std::vector<Value> values;
  values.reserve(plan.inner.size());
  for (const CompiledSubquery& inner : plan.inner) {
    SubqueryResult r = DZ_TRY(run_inner(inner, conn, snapshot));
    if (r.result.columns.size() != 1) return fail(SqlError::subquery_multiple_columns());
    if (r.result.rows.size() > 1) return fail(SqlError::subquery_multiple_rows());
    values.push_back(r.result.rows.empty() ? Value::null() : std::move(r.result.rows.front().front()));
  }
  return values;
}

// The statement with the answers folded in as literals, run by the general
// road: for a run the answer parameter scan leaves (its ordered form on a
// path whose key order is not the ORDER BY's).
Result<ExecutionResult, SqlError> run_folded_answers(const UncorrelatedSubqueries& plan, GeneralExecutor& conn,
                                                     txn::ReadTxn& snapshot, std::vector<Value> values) {
  const SubqueryCallback answer = [&](const SelectStmt& stmt,
                                      RowsWanted) -> Result<std::optional<SubqueryResult>, SqlError> {
    for (size_t i = 0; i < plan.inner.size(); ++i) {
      if (plan.inner[i].stmt != &stmt) continue;
      SubqueryResult out;
      out.result.columns.emplace_back();
      if (!values[i].is_null()) out.result.rows.push_back(Row{std::move(values[i])});
      return std::optional<SubqueryResult>(std::move(out));
    }
    return fail(SqlError::plan("subquery without its compiled plan"));
  };
  return conn.run_select(snapshot, DZ_TRY(prepare_select_answered(*plan.select, answer)));
}

}  // namespace

Result<ExecutionResult, SqlError> execute_uncorrelated_subqueries(const UncorrelatedSubqueries& plan,
                                                                  GeneralExecutor& conn, txn::ReadTxn& snapshot) {
  const CancelFlag* cancel = snapshot.cancel_token().empty() ? nullptr : &snapshot.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  count(compiled_counters().subquery_folds);
  if (plan.answered && thread_parameters().size() == plan.answered->own_parameters) {
    std::vector<Value> values = DZ_TRY(scalar_answers(plan, conn, snapshot));
    std::optional<QueryResult> scanned;
    {
      AnswerParameters installed(values);
      scanned = DZ_TRY(execute_compiled_scan(plan.answered->scan, *plan.answered->stmt, snapshot));
    }
    if (scanned) {
      count(compiled_counters().answer_parameter_scans);
      return ExecutionResult(std::move(*scanned));
    }
    return run_folded_answers(plan, conn, snapshot, std::move(values));
  }
  const SubqueryCallback answer = [&](const SelectStmt& stmt,
                                      RowsWanted) -> Result<std::optional<SubqueryResult>, SqlError> {
    const auto found = std::find_if(plan.inner.begin(), plan.inner.end(),
                                    [&](const CompiledSubquery& c) { return c.stmt == &stmt; });
    if (found == plan.inner.end()) return fail(SqlError::plan("subquery without its compiled plan"));
    return std::optional<SubqueryResult>(DZ_TRY(run_inner(*found, conn, snapshot)));
  };
  const SelectStmt prepared = DZ_TRY(prepare_select_answered(*plan.select, answer));
  if (plan.outer_scan && prepared.where_clause) {
    std::optional<QueryResult> scanned =
        DZ_TRY(execute_compiled_scan_over(*plan.outer_scan, prepared, **prepared.where_clause, snapshot));
    if (scanned) return ExecutionResult(std::move(*scanned));
  }
  return conn.run_select(snapshot, prepared);
}

}  // namespace dz::sql
