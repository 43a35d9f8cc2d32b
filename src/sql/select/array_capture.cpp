#include "sql/select/array_capture.hpp"

#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql {

namespace {

const Expr* capture_left_operand(const Expr& node) {
  if (const auto* n = node.as<expr::InSubquery>()) return &*n->expr;
  if (const auto* n = node.as<expr::Quantified>(); n != nullptr && n->right.subquery) return &*n->left;
  return nullptr;
}

}  // namespace

bool needs_array_capture(const Expr& node) {
  const Expr* left = capture_left_operand(node);
  return left != nullptr && expr_contains_aggregate(*left, true);
}

Result<void, SqlError> plan_array_capture(Expr& node, std::vector<SubqueryPlan>& plans, const Schema& schema,
                                          const CteMap* ctes, const SourceScope& outer, size_t first_slot,
                                          const CancelFlag* cancel) {
  Box<Expr> left;
  BinaryOperator op = BinaryOperator::Eq;
  Quantifier quantifier = Quantifier::Any;
  SelectStmt subquery;
  if (auto* in = node.as<expr::InSubquery>()) {
    left = std::move(in->expr);
    if (in->negated) {
      op = BinaryOperator::NotEq;
      quantifier = Quantifier::All;
    }
    subquery = std::move(*in->subquery);
  } else {
    auto& q = *node.as<expr::Quantified>();
    left = std::move(q.left);
    op = q.op;
    quantifier = q.quantifier;
    subquery = std::move(**q.right.subquery);
  }
  SubqueryPlan plan;
  plan.array_capture = true;
  plan.subquery = Expr(expr::ScalarSubquery{Box<SelectStmt>(std::move(subquery))});
  Expr probe = plan.subquery;
  CapturedColumns captured = DZ_TRY(bind_outer_row(schema, ctes, probe, outer, std::nullopt, cancel));
  if (captured) plan.captured = std::move(*captured);

  // The collation of the first output column, told with every outer column
  // NULL.
  Expr all_null = plan.subquery;
  const std::vector<Value> nulls(first_slot);
  DZ_TRY(bind_outer_row(schema, ctes, all_null, outer, std::span<const Value>(nulls), cancel));
  const CteMap no_ctes;
  const std::vector<Collation> collations =
      select_output_collations(schema, ctes != nullptr ? *ctes : no_ctes, *all_null.as<expr::ScalarSubquery>()->subquery, 1);

  std::optional<std::string> volatile_call;
  find_volatile_call(plan.subquery, volatile_call);
  plan.memo_by_identity = !plan.captured.empty() && volatile_call.has_value();
  plan.key_cache_enabled = (plan.captured.empty() || !volatile_call) &&
                           select_road_switches().subquery_key_cache.load(std::memory_order_relaxed);
  if (!plan.captured.empty() && !volatile_call &&
      select_road_switches().keyed_subqueries.load(std::memory_order_relaxed)) {
    if (auto keyed =
            KeyedSubquery::analyse(*plan.subquery.as<expr::ScalarSubquery>()->subquery, schema, ctes, outer, cancel)) {
      plan.keyed = std::make_shared<KeyedSubquery>(std::move(*keyed));
    }
  }
  const Collation collation = collations.empty() ? Collation::Binary : collations[0];
  Expr slot(expr::InputRef{first_slot + plans.size(), collation});
  QuantifiedOperand right;
  right.kind = QuantifiedOperand::Kind::Array;
  right.array = Box<Expr>(std::move(slot));
  node = Expr(expr::Quantified{std::move(left), op, quantifier, std::move(right)});
  plans.push_back(std::move(plan));
  return {};
}

Result<Value, SqlError> captured_array(const SubqueryResult& result, const CancelFlag* cancel) {
  if (result.result.columns.size() != 1) return fail(SqlError::subquery_multiple_columns());
  std::vector<Value> elements;
  elements.reserve(result.result.rows.size());
  CancelPoll poll(cancel);
  for (const Row& r : result.result.rows) {
    if (poll.tick()) return fail(SqlError::interrupted());
    elements.push_back(r[0]);
  }
  return Value::array(std::move(elements));
}

}  // namespace dz::sql
