// Visiting the statement tree in its one documented order: a node's child
// expressions, then nested queries in place. Callers pass `Expr` or
// `const Expr` (and the matching query records).
#pragma once

#include <type_traits>
#include <variant>
#include <vector>

#include "sql/parser/statement.hpp"

namespace dz::sql::conv {

// Operator chains (a + b + c ...) nest to the left as deep as the text is
// long, so walks take the left spine of a BinaryOp chain iteratively, in the
// same order recursion would: `pre` on each chain node from the top down,
// then `sub` on the innermost left operand, then `sub` on each right operand
// from the bottom up. `sub` returns false to stop.
template <class E, class FPre, class FSub>
bool walk_binary_chain(E& e, FPre&& pre, FSub&& sub) {
  std::vector<E*> spine;
  E* cur = &e;
  while (auto* b = cur->template as<expr::BinaryOp>()) {
    spine.push_back(cur);
    pre(*cur);
    cur = &*b->left;
  }
  if (!sub(*cur)) return false;
  for (size_t i = spine.size(); i-- > 0;)
    if (!sub(*spine[i]->template as<expr::BinaryOp>()->right)) return false;
  return true;
}

// Set operations chain to the left the same way: `leaf` on the innermost
// left body, then `level` on each compound from the bottom up (which visits
// its right body and its own clauses). Either returns false to stop.
template <class B, class FLeaf, class FLevel>
bool walk_compound_chain(B& body, FLeaf&& leaf, FLevel&& level) {
  using CS = std::remove_reference_t<decltype(*std::get<Box<CompoundSelect>>(body.v))>;
  std::vector<CS*> spine;
  B* cur = &body;
  while (cur->kind() == SelectBody::Kind::Compound) {
    CS* cs = &*std::get<Box<CompoundSelect>>(cur->v);
    spine.push_back(cs);
    cur = &*cs->left;
  }
  if (!leaf(*cur)) return false;
  for (size_t i = spine.size(); i-- > 0;)
    if (!level(*spine[i])) return false;
  return true;
}

// Calls `on_expr` for each child expression of `e` and `on_select` for each
// subquery, in visiting order.
template <class E, class FE, class FS>
void for_each_child(E& e, FE&& on_expr, FS&& on_select) {
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, expr::BinaryOp> || std::is_same_v<T, expr::IsDistinctFrom>) {
          on_expr(*n.left);
          on_expr(*n.right);
        } else if constexpr (std::is_same_v<T, expr::UnaryOp> || std::is_same_v<T, expr::IsNull> ||
                             std::is_same_v<T, expr::IsNotNull> || std::is_same_v<T, expr::Cast> ||
                             std::is_same_v<T, expr::Collate> || std::is_same_v<T, expr::InSet>) {
          on_expr(*n.expr);
        } else if constexpr (std::is_same_v<T, expr::Function>) {
          for (auto& a : n.args) on_expr(a);
          if (n.filter) on_expr(**n.filter);
        } else if constexpr (std::is_same_v<T, expr::InSubquery>) {
          on_expr(*n.expr);
          on_select(*n.subquery);
        } else if constexpr (std::is_same_v<T, expr::InList>) {
          on_expr(*n.expr);
          for (auto& a : n.list) on_expr(a);
        } else if constexpr (std::is_same_v<T, expr::Exists> || std::is_same_v<T, expr::ScalarSubquery>) {
          on_select(*n.subquery);
        } else if constexpr (std::is_same_v<T, expr::Between>) {
          on_expr(*n.expr);
          on_expr(*n.low);
          on_expr(*n.high);
        } else if constexpr (std::is_same_v<T, expr::Like>) {
          on_expr(*n.expr);
          on_expr(*n.pattern);
          if (n.escape) on_expr(**n.escape);
        } else if constexpr (std::is_same_v<T, expr::Case>) {
          if (n.operand) on_expr(**n.operand);
          for (auto& [w, t] : n.conditions) {
            on_expr(w);
            on_expr(t);
          }
          if (n.else_result) on_expr(**n.else_result);
        } else if constexpr (std::is_same_v<T, expr::Coalesce>) {
          for (auto& a : n.args) on_expr(a);
        } else if constexpr (std::is_same_v<T, expr::ArrayLiteral>) {
          for (auto& a : n.elements) on_expr(a);
        } else if constexpr (std::is_same_v<T, expr::WindowFunction>) {
          for (auto& a : n.args) on_expr(a);
          for (auto& a : n.spec.partition_by) on_expr(a);
          for (auto& o : n.spec.order_by) on_expr(*o.expr);
          if (n.spec.frame) {
            if (n.spec.frame->start.offset) on_expr(**n.spec.frame->start.offset);
            if (n.spec.frame->end && n.spec.frame->end->offset) on_expr(**n.spec.frame->end->offset);
          }
        } else if constexpr (std::is_same_v<T, expr::Quantified>) {
          on_expr(*n.left);
          if (n.right.subquery) on_select(**n.right.subquery);
          if (n.right.array) on_expr(**n.right.array);
        }
      },
      e.v);
}

// The parts of one SELECT block in visiting order: `on_query` for derived
// tables, `on_expr` for every expression (select items included).
template <class S, class FE, class FQ>
void for_each_select_part(S& s, FE&& on_expr, FQ&& on_query) {
  if (s.from_subquery) on_query(*(*s.from_subquery)->query);
  if (s.from_args)
    for (auto& a : *s.from_args) on_expr(a);
  if (s.from_json_table) on_expr(*(*s.from_json_table)->source);
  for (auto& col : s.columns)
    if (col.expr) on_expr(**col.expr);
  for (auto& j : s.joins) {
    if (j.subquery) on_query(*(*j.subquery)->query);
    if (j.table.args)
      for (auto& a : *j.table.args) on_expr(a);
    if (j.on_clause) on_expr(**j.on_clause);
  }
  if (s.where_clause) on_expr(**s.where_clause);
  for (auto& o : s.order_by) on_expr(*o.expr);
  if (s.limit) on_expr(**s.limit);
  if (s.offset) on_expr(**s.offset);
  for (auto& g : s.group_by) on_expr(g);
  if (s.having) on_expr(**s.having);
}

}  // namespace dz::sql::conv
