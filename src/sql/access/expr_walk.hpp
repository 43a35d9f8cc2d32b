// A pre-order walk over an expression's nodes that does not enter subquery
// bodies, with a work list so that long operator chains do not recurse.
// `visit(const Expr&)` returns false to stop the walk.
#pragma once

#include <type_traits>
#include <vector>

#include "sql/parser/statement.hpp"

namespace dz::sql {

template <class F>
bool walk_expr(const Expr& root, F&& visit) {
  std::vector<const Expr*> work{&root};
  auto push = [&](const Expr& e) { work.push_back(&e); };
  auto push_opt = [&](const std::optional<Box<Expr>>& e) {
    if (e) work.push_back(&**e);
  };
  auto push_list = [&](const std::vector<Expr>& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) work.push_back(&*it);
  };
  while (!work.empty()) {
    const Expr* e = work.back();
    work.pop_back();
    if (!visit(*e)) return false;
    std::visit(
        [&](const auto& n) {
          using namespace expr;
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, IsDistinctFrom>) {
            push(*n.right);
            push(*n.left);
          } else if constexpr (std::is_same_v<T, UnaryOp> || std::is_same_v<T, IsNull> ||
                               std::is_same_v<T, IsNotNull> || std::is_same_v<T, Cast> ||
                               std::is_same_v<T, Collate> || std::is_same_v<T, InSubquery> ||
                               std::is_same_v<T, InSet>) {
            push(*n.expr);
          } else if constexpr (std::is_same_v<T, Function>) {
            push_opt(n.filter);
            push_list(n.args);
          } else if constexpr (std::is_same_v<T, InList>) {
            push_list(n.list);
            push(*n.expr);
          } else if constexpr (std::is_same_v<T, Between>) {
            push(*n.high);
            push(*n.low);
            push(*n.expr);
          } else if constexpr (std::is_same_v<T, Like>) {
            push_opt(n.escape);
            push(*n.pattern);
            push(*n.expr);
          } else if constexpr (std::is_same_v<T, Case>) {
            push_opt(n.else_result);
            for (auto it = n.conditions.rbegin(); it != n.conditions.rend(); ++it) {
              push(it->second);
              push(it->first);
            }
            push_opt(n.operand);
          } else if constexpr (std::is_same_v<T, Coalesce>) {
            push_list(n.args);
          } else if constexpr (std::is_same_v<T, ArrayLiteral>) {
            push_list(n.elements);
          } else if constexpr (std::is_same_v<T, WindowFunction>) {
            for (auto it = n.spec.order_by.rbegin(); it != n.spec.order_by.rend(); ++it) push(*it->expr);
            push_list(n.spec.partition_by);
            push_list(n.args);
          } else if constexpr (std::is_same_v<T, Quantified>) {
            if (n.right.kind == QuantifiedOperand::Kind::Array && n.right.array) push(**n.right.array);
            push(*n.left);
          }
        },
        e->v);
  }
  return true;
}

}  // namespace dz::sql
