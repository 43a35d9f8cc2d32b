#include "sql/select/outer_bound_predicate.hpp"

#include <algorithm>

#include "sql/eval/session.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/select/pipeline.hpp"

namespace dz::sql {

std::optional<OuterBoundPredicate> OuterBoundPredicate::make(std::span<const Expr> conditions,
                                                             const ColumnSideOf& side_of) {
  if (conditions.empty()) return std::nullopt;
  OuterBoundPredicate out;
  out.condition_ = Box<Expr>(conditions[0]);
  for (size_t i = 1; i < conditions.size(); ++i) {
    out.condition_ =
        Box<Expr>(Expr(expr::BinaryOp{std::move(out.condition_), BinaryOperator::And, Box<Expr>(conditions[i])}));
  }
  bool resolved = true;
  walk_operands(*out.condition_, [&](Expr& node) {
    if (node.as<expr::Column>() == nullptr && node.as<expr::QualifiedColumn>() == nullptr) return WalkStep::Descend;
    const std::optional<ColumnSide> side = side_of(node);
    if (!side) {
      resolved = false;
      return WalkStep::Stop;
    }
    if (side->inner) {
      node = Expr(expr::InputRef{side->position, side->collation});
      out.inner_reads_.emplace_back(node.as<expr::InputRef>(), side->position);
    } else {
      node = Expr(expr::BoundColumn{Value::null(), side->collation});
      out.outer_slots_.emplace_back(node.as<expr::BoundColumn>(), side->position);
    }
    return WalkStep::Skip;
  });
  if (!resolved) return std::nullopt;
  return out;
}

std::vector<size_t> OuterBoundPredicate::inner_positions() const {
  std::vector<size_t> out;
  for (const auto& [node, position] : inner_reads_) out.push_back(position);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void OuterBoundPredicate::move_inner_positions(std::span<const size_t> at) {
  for (auto& [node, position] : inner_reads_) node->index = at[position];
}

void OuterBoundPredicate::bind(std::span<const Value> outer_row) {
  for (auto& [node, position] : outer_slots_) node->value = outer_row[position];
}

Result<bool, SqlError> OuterBoundPredicate::holds(std::span<const Value> inner_row, const CancelFlag* cancel) const {
  EvalSession session;
  session.row = inner_row;
  session.cancel = cancel;
  return filter_passes(DZ_TRY(eval_expr_with_session(*condition_, EvalContext{session, nullptr})));
}

}  // namespace dz::sql
