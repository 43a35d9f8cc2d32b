// Visiting the direct operands of an expression node without entering
// subqueries: the walks of the catalog and the executors (column
// references, column checks, aggregate substitution, inlining tests, access
// paths) go through this one list of children.

#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "sql/parser/statement.hpp"

namespace dz::sql {

// Calls `f(child)` for every operand expression of `e`, in operand order.
// The statements of IN, EXISTS, scalar and quantified subqueries are not
// entered (their tested operand is); window calls give their arguments,
// PARTITION BY and ORDER BY expressions; aggregate calls their arguments
// and FILTER.
template <class E, class F>
  requires std::is_same_v<std::remove_const_t<E>, Expr>
void for_each_operand(E& e, F&& f) {
  std::visit(
      [&](auto& node) {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, expr::BinaryOp> || std::is_same_v<T, expr::IsDistinctFrom>) {
          f(*node.left);
          f(*node.right);
        } else if constexpr (std::is_same_v<T, expr::UnaryOp> || std::is_same_v<T, expr::IsNull> ||
                             std::is_same_v<T, expr::IsNotNull> || std::is_same_v<T, expr::Cast> ||
                             std::is_same_v<T, expr::Collate> || std::is_same_v<T, expr::InSubquery> ||
                             std::is_same_v<T, expr::InSet>) {
          f(*node.expr);
        } else if constexpr (std::is_same_v<T, expr::Function>) {
          for (auto& a : node.args) f(a);
          if (node.filter) f(**node.filter);
        } else if constexpr (std::is_same_v<T, expr::InList>) {
          f(*node.expr);
          for (auto& a : node.list) f(a);
        } else if constexpr (std::is_same_v<T, expr::Between>) {
          f(*node.expr);
          f(*node.low);
          f(*node.high);
        } else if constexpr (std::is_same_v<T, expr::Like>) {
          f(*node.expr);
          f(*node.pattern);
          if (node.escape) f(**node.escape);
        } else if constexpr (std::is_same_v<T, expr::Case>) {
          if (node.operand) f(**node.operand);
          for (auto& [when, then] : node.conditions) {
            f(when);
            f(then);
          }
          if (node.else_result) f(**node.else_result);
        } else if constexpr (std::is_same_v<T, expr::Coalesce>) {
          for (auto& a : node.args) f(a);
        } else if constexpr (std::is_same_v<T, expr::ArrayLiteral>) {
          for (auto& a : node.elements) f(a);
        } else if constexpr (std::is_same_v<T, expr::WindowFunction>) {
          for (auto& a : node.args) f(a);
          for (auto& p : node.spec.partition_by) f(p);
          for (auto& o : node.spec.order_by) f(*o.expr);
        } else if constexpr (std::is_same_v<T, expr::Quantified>) {
          f(*node.left);
          if (node.right.array) f(**node.right.array);
        }
      },
      e.v);
}

enum class WalkStep : uint8_t { Descend, Skip, Stop };

// A pre-order walk, operands left to right, with a work list instead of
// recursion so that long operator chains (a + b + c ...) cannot exhaust the
// stack. `visit(node)` answers whether to enter the node's operands, pass
// over them, or end the walk; the result is false when it ended early.
template <class E, class F>
  requires std::is_same_v<std::remove_const_t<E>, Expr>
bool walk_operands(E& root, F&& visit) {
  // One allocation serves the walk of a small condition; planning walks
  // the conditions of every statement many times.
  std::vector<E*> work;
  work.reserve(16);
  work.push_back(&root);
  while (!work.empty()) {
    E* node = work.back();
    work.pop_back();
    const WalkStep step = visit(*node);
    if (step == WalkStep::Stop) return false;
    if (step == WalkStep::Skip) continue;
    // Operands pushed in order, then turned, so the first is visited next.
    const size_t first = work.size();
    for_each_operand(*node, [&](E& child) { work.push_back(&child); });
    std::reverse(work.begin() + static_cast<std::ptrdiff_t>(first), work.end());
  }
  return true;
}

}  // namespace dz::sql
