#include "sql/select/correlated_apply.hpp"

#include <bit>

#include <fmt/format.h>

#include "sql/access/access_path.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/parser/output_name.hpp"
#include "sql/select/array_capture.hpp"
#include "sql/select/keyed_exists.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/prepare_expr.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/types/value_hash.hpp"

namespace dz::sql {

namespace {

bool is_subquery_node(const Expr& e) {
  if (e.as<expr::InSubquery>() || e.as<expr::Exists>() || e.as<expr::ScalarSubquery>()) return true;
  const auto* q = e.as<expr::Quantified>();
  return q != nullptr && q->right.subquery.has_value();
}

const SelectStmt* subquery_of(const Expr& e) {
  if (const auto* n = e.as<expr::InSubquery>()) return &*n->subquery;
  if (const auto* n = e.as<expr::Exists>()) return &*n->subquery;
  if (const auto* n = e.as<expr::ScalarSubquery>()) return &*n->subquery;
  if (const auto* n = e.as<expr::Quantified>(); n != nullptr && n->right.subquery) return &**n->right.subquery;
  return nullptr;
}

// The operands of a subquery node that are evaluated against the row.
template <class F>
void for_each_row_operand(Expr& e, F&& f) {
  if (auto* n = e.as<expr::InSubquery>()) f(*n->expr);
  if (auto* n = e.as<expr::Quantified>()) f(*n->left);
}

}  // namespace

size_t ExactKeyHash::operator()(const ExactKey& k) const {
  ValueHasher h(k.values.size());
  for (const Value& v : k.values) {
    h.write_u64(static_cast<uint64_t>(v.kind()));
    if (v.is(ValueKind::Real)) {
      h.write_u64(std::bit_cast<uint64_t>(v.as_real()));
    } else if (v.is(ValueKind::Interval)) {
      const Interval& iv = v.as_interval();
      h.write_u64(static_cast<uint32_t>(iv.months));
      h.write_u64(static_cast<uint32_t>(iv.days));
      h.write_u64(static_cast<uint64_t>(iv.micros));
    } else {
      h.write_u64(v.hash64());
    }
  }
  return h.finish();
}

bool ExactKeyEq::operator()(const ExactKey& a, const ExactKey& b) const {
  if (a.values.size() != b.values.size()) return false;
  for (size_t i = 0; i < a.values.size(); ++i) {
    const Value& x = a.values[i];
    const Value& y = b.values[i];
    if (x.kind() != y.kind()) return false;
    if (x.is(ValueKind::Real)) {
      if (std::bit_cast<uint64_t>(x.as_real()) != std::bit_cast<uint64_t>(y.as_real())) return false;
    } else if (x.is(ValueKind::Interval)) {
      if (!(x.as_interval() == y.as_interval())) return false;
    } else if (!value_eq(x, y)) {
      return false;
    }
  }
  return true;
}

Result<std::optional<Value>, SqlError> SubqueryApplier::slot_value(uint64_t slot, const EvalSession& session) const {
  if (slot < first_slot_ || slot - first_slot_ >= plans_.size()) return std::optional<Value>();
  SubqueryPlan& plan = plans_[slot - first_slot_];
  DZ_CHECK(check_cancel(cancel_));
  const std::span<const Value> row = session.row;
  std::optional<size_t> identity;
  if (identity_column_ && plan.memo_by_identity) {
    if (*identity_column_ >= row.size()) return fail(SqlError::plan("missing subquery row identity"));
    const Value& v = row[*identity_column_];
    if (v.is_null()) {
      if (plan.identity_memo.empty()) return fail(SqlError::plan("missing empty-group subquery slot"));
      identity = plan.identity_memo.size() - 1;
    } else if (v.is(ValueKind::Integer) && v.as_integer() >= 0) {
      identity = static_cast<size_t>(v.as_integer());
    } else {
      return fail(SqlError::plan("missing subquery row identity"));
    }
    if (*identity >= plan.identity_memo.size()) {
      return fail(SqlError::plan("subquery row identity outside its statement"));
    }
    if (plan.identity_memo[*identity]) return std::optional<Value>(*plan.identity_memo[*identity]);
  }
  if (plan.keyed_exists) {
    if (std::optional<bool> holds = DZ_TRY(plan.keyed_exists->holds(row, outer_, runner_, cancel_))) {
      return std::optional<Value>(Value::boolean(*holds));
    }
  }
  ExactKey key;
  key.values.reserve(plan.captured.size());
  for (size_t c : plan.captured) {
    if (c >= row.size()) return fail(SqlError::plan(fmt::format("captured input slot {} is outside the row", c)));
    key.values.push_back(row[c]);
  }
  std::shared_ptr<const Expr> prepared;
  if (plan.key_cache_enabled) {
    if (auto hit = plan.key_cache.find(key); hit != plan.key_cache.end()) prepared = hit->second;
  }
  // Nothing when only running the query for this row can tell its result.
  std::optional<SubqueryResult> keyed;
  if (!prepared && plan.keyed) keyed = DZ_TRY(plan.keyed->result_for(row, runner_, cancel_));
  if (!prepared && plan.array_capture) {
    SubqueryResult result;
    if (keyed) {
      result = std::move(*keyed);
    } else {
      Expr bound = plan.subquery;
      DZ_TRY(bind_outer_row(schema_, ctes_, bound, outer_, row, cancel_));
      result = DZ_TRY(runner_(*bound.as<expr::ScalarSubquery>()->subquery));
    }
    prepared = std::make_shared<const Expr>(Expr(expr::Literal{DZ_TRY(captured_array(result, cancel_))}));
    if (plan.key_cache_enabled) plan.key_cache.insert_or_assign(std::move(key), prepared);
  } else if (!prepared && keyed) {
    SubqueryResult result = std::move(*keyed);
    const SelectStmt* mine = &plan.keyed->original();
    const SubqueryCallback from_keys = [&](const SelectStmt& stmt,
                                           RowsWanted) -> Result<std::optional<SubqueryResult>, SqlError> {
      if (&stmt == mine) return std::optional<SubqueryResult>(std::move(result));
      return std::optional<SubqueryResult>(DZ_TRY(runner_(stmt)));
    };
    prepared = std::make_shared<const Expr>(DZ_TRY(prepare_expr(plan.subquery, from_keys)));
    if (plan.key_cache_enabled) plan.key_cache.insert_or_assign(std::move(key), prepared);
  } else if (!prepared) {
    Expr bound = plan.subquery;
    DZ_TRY(bind_outer_row(schema_, ctes_, bound, outer_, row, cancel_));
    prepared = std::make_shared<const Expr>(DZ_TRY(prepare_expr(bound, run_whole(runner_))));
    if (plan.key_cache_enabled) plan.key_cache.insert_or_assign(std::move(key), prepared);
  }
  Value value = DZ_TRY(eval_expr_with_session(*prepared, EvalContext{session, this}));
  if (identity) plan.identity_memo[*identity] = value;
  return std::optional<Value>(std::move(value));
}

Result<void, SqlError> extract_correlated_subqueries(Expr& e, std::vector<SubqueryPlan>& plans, const Schema& schema,
                                                     const CteMap* ctes, const SourceScope& outer, size_t first_slot,
                                                     const CancelFlag* cancel) {
  if (!expr_contains_subquery(e)) return {};
  std::optional<SqlError> error;
  walk_operands(e, [&](Expr& node) -> WalkStep {
    if (!is_subquery_node(node)) return WalkStep::Descend;
    auto extract = [&]() -> Result<void, SqlError> {
      std::optional<SqlError> inner;
      for_each_row_operand(node, [&](Expr& operand) {
        if (inner) return;
        auto r = extract_correlated_subqueries(operand, plans, schema, ctes, outer, first_slot, cancel);
        if (!r) inner = std::move(r.error());
      });
      if (inner) return fail(std::move(*inner));
      if (needs_array_capture(node)) return plan_array_capture(node, plans, schema, ctes, outer, first_slot, cancel);
      SubqueryPlan plan;
      plan.subquery = std::move(node);
      Expr probe = plan.subquery;
      CapturedColumns captured = DZ_TRY(bind_outer_row(schema, ctes, probe, outer, std::nullopt, cancel));
      if (captured) plan.captured = std::move(*captured);
      std::optional<std::string> volatile_call;
      find_volatile_call(plan.subquery, volatile_call);
      std::optional<std::string> volatile_operand;
      for_each_row_operand(plan.subquery, [&](Expr& operand) { find_volatile_call(operand, volatile_operand); });
      plan.memo_by_identity = volatile_operand.has_value() || (!plan.captured.empty() && volatile_call.has_value());
      plan.key_cache_enabled = (plan.captured.empty() || !volatile_call) &&
                               select_road_switches().subquery_key_cache.load(std::memory_order_relaxed);
      if (!plan.captured.empty() && !volatile_call &&
          select_road_switches().keyed_subqueries.load(std::memory_order_relaxed)) {
        if (auto exists = plan_keyed_exists(plan.subquery, schema, ctes, outer, cancel)) {
          plan.keyed_exists = std::make_shared<LazyKeyedExists>(std::move(*exists));
        } else if (const SelectStmt* inner = subquery_of(plan.subquery)) {
          if (auto keyed = KeyedSubquery::analyse(*inner, schema, ctes, outer, cancel)) {
            plan.keyed = std::make_shared<KeyedSubquery>(std::move(*keyed));
          }
        }
      }
      node = Expr(expr::InputRef{first_slot + plans.size(), std::nullopt});
      plans.push_back(std::move(plan));
      return {};
    };
    if (auto r = extract(); !r) {
      error = std::move(r.error());
      return WalkStep::Stop;
    }
    return WalkStep::Skip;
  });
  if (error) return fail(std::move(*error));
  return {};
}

Result<void, SqlError> filter_correlated_rows(const CorrelatedInput& in, const std::optional<Expr>& plain,
                                              std::span<const KeyedExists> keyed_exists, std::vector<Row>& rows) {
  if (plain) {
    const ColumnMap map = column_map_of(in.columns);
    EvalSession session;
    session.columns = &map;
    session.cancel = in.cancel;
    EvalSessionScope scope(session);
    if (scope.error()) return fail(*scope.error());
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(in.cancel));
      session.row = rows[i];
      if (!filter_passes(DZ_TRY(eval_expr_with_session(*plain, EvalContext{session, nullptr})))) continue;
      if (kept != i) rows[kept] = std::move(rows[i]);
      ++kept;
    }
    rows.resize(kept);
  }
  // The keyed EXISTS conjuncts next, each answered for all rows at once.
  for (const KeyedExists& exists : keyed_exists) {
    DZ_CHECK(filter_by_keyed_exists(exists, in.schema, in.scope, in.runner, in.entries, in.prefix_counts, rows,
                                    in.cancel));
  }
  return {};
}

Result<QueryResult, SqlError> apply_correlated(const CorrelatedInput& in, SelectStmt stmt, std::vector<Row> rows) {
  const size_t base = in.columns.size();
  std::vector<SubqueryPlan> plans;
  auto extract = [&](Expr& e) {
    return extract_correlated_subqueries(e, plans, in.schema, in.ctes, in.scope, base, in.cancel);
  };
  std::vector<Expr> plain;
  std::vector<KeyedExists> keyed_exists;
  std::vector<Expr> with_subqueries;
  const bool keyed = select_road_switches().keyed_subqueries.load(std::memory_order_relaxed);
  if (stmt.where_clause) {
    const Box<Expr> where = std::move(*stmt.where_clause);
    stmt.where_clause.reset();
    for (const Expr* part : split_conjuncts(*where)) {
      // A keyed EXISTS that no conjunct with a subquery precedes, and whose
      // conditions cannot fail, filters every row in one pass before the
      // rest; any other is answered in its place, row by row, so that each
      // conjunct is evaluated for the rows the per-row road evaluates it for.
      if (keyed && with_subqueries.empty()) {
        auto exists = plan_keyed_exists(*part, in.schema, in.ctes, in.scope, in.cancel);
        if (exists && !exists->split.checked) {
          keyed_exists.push_back(std::move(*exists));
          continue;
        }
      }
      Expr copy = *part;
      const size_t before = plans.size();
      DZ_CHECK(extract(copy));
      (plans.size() != before ? with_subqueries : plain).push_back(std::move(copy));
    }
  }
  if (std::optional<Expr> w = conjoin(std::move(with_subqueries))) stmt.where_clause = Box<Expr>(std::move(*w));
  for (SelectColumn& item : stmt.columns) {
    if (item.kind != SelectColumn::Kind::Expr) continue;
    const std::string name = expr_output_name(**item.expr);
    const size_t before = plans.size();
    DZ_CHECK(extract(**item.expr));
    if (plans.size() != before && !item.alias) item.alias = name;
  }
  for (Expr& g : stmt.group_by) DZ_CHECK(extract(g));
  if (stmt.having) DZ_CHECK(extract(**stmt.having));
  for (OrderByItem& o : stmt.order_by) DZ_CHECK(extract(*o.expr));

  DZ_CHECK(filter_correlated_rows(in, conjoin(std::move(plain)), keyed_exists, rows));
  if (plans.empty()) {
    const PipelineInput pin{in.columns, stmt, base, in.cancel, nullptr, false};
    return run_select_pipeline(std::move(rows), pin);
  }
  // Every outer row the slots are asked for is one of these.
  for (SubqueryPlan& plan : plans) {
    if (plan.keyed) DZ_CHECK(plan.keyed->expect_outer_rows(in.schema, rows, in.entries, in.prefix_counts));
    if (plan.keyed_exists) DZ_CHECK(plan.keyed_exists->expect_outer_rows(in.schema, rows, in.entries, in.prefix_counts));
  }
  bool memo = false;
  for (SubqueryPlan& plan : plans) {
    if (!plan.memo_by_identity) continue;
    memo = true;
    plan.identity_memo.assign(rows.size() + 1, std::nullopt);
  }
  const size_t width = base + plans.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(in.cancel));
    rows[i].resize(width);
    if (memo) rows[i].push_back(Value::integer(static_cast<int64_t>(i)));
  }
  const SubqueryApplier applier(in.schema, in.ctes, in.scope, base, plans, in.runner, in.cancel,
                                memo ? std::optional<size_t>(width) : std::nullopt);
  const PipelineInput pin{in.columns, stmt, width + (memo ? 1 : 0), in.cancel, &applier, false};
  return run_select_pipeline(std::move(rows), pin);
}

}  // namespace dz::sql
