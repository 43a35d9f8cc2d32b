// The access layer's pre-order walk: every node, operands left to right,
// subquery bodies not entered; `visit(const Expr&)` returns false to stop.
#pragma once

#include "sql/parser/expr_walk.hpp"

namespace dz::sql {

template <class F>
bool walk_expr(const Expr& root, F&& visit) {
  return walk_operands(root, [&](const Expr& e) { return visit(e) ? WalkStep::Descend : WalkStep::Stop; });
}

}  // namespace dz::sql
