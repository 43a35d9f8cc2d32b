// A condition whose evaluation cannot fail: a comparison, IS [NOT] NULL,
// IS [NOT] DISTINCT FROM, BETWEEN, [NOT] IN list or set of values of
// operands that `operand` accepts, or AND, OR and NOT of such conditions (their operands
// are truth values or NULL). What counts as an operand that cannot fail
// differs by caller: columns of one source, of a join, of a view's output.
#pragma once

#include "sql/eval/binary_op.hpp"
#include "sql/parser/statement.hpp"

namespace dz::sql {

template <class Operand>
bool quiet_condition_of(const Expr& e, const Operand& operand) {
  auto condition = [&](const Expr& x) { return quiet_condition_of(x, operand); };
  if (const auto* b = e.as<expr::BinaryOp>()) {
    if (b->op == BinaryOperator::And || b->op == BinaryOperator::Or) return condition(*b->left) && condition(*b->right);
    return is_comparison(b->op) && operand(*b->left) && operand(*b->right);
  }
  if (const auto* u = e.as<expr::UnaryOp>()) return u->op == UnaryOperator::Not && condition(*u->expr);
  if (const auto* d = e.as<expr::IsDistinctFrom>()) return operand(*d->left) && operand(*d->right);
  if (const auto* n = e.as<expr::IsNull>()) return operand(*n->expr);
  if (const auto* n = e.as<expr::IsNotNull>()) return operand(*n->expr);
  if (const auto* n = e.as<expr::Between>()) return operand(*n->expr) && operand(*n->low) && operand(*n->high);
  // A set of values computed before the read compares as an IN list does.
  if (const auto* n = e.as<expr::InSet>()) return operand(*n->expr);
  if (const auto* n = e.as<expr::InList>()) {
    if (!operand(*n->expr)) return false;
    for (const Expr& item : n->list) {
      if (!operand(item)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace dz::sql
