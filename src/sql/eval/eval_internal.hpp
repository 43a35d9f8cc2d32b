// Evaluator internals shared by its source files.
#pragma once

#include "sql/eval/session.hpp"

namespace dz::sql::detail {

// The installed session slot of this thread.
extern thread_local const EvalSession* t_installed_session;

// Changes with every `set_thread_parameters` on this thread (restores
// included), so that what was derived from one installed parameter list is
// known to be stale once another is installed.
uint64_t thread_parameters_version();

// An operand goes through the session check: one thread-local read and a
// compare when the session is installed already.
inline Result<Value, SqlError> eval_operand(const Expr& e, const EvalContext& ctx) {
  if (ctx.session.zone && t_installed_session != &ctx.session) return eval_expr_with_session(e, ctx);
  return eval_expr(e, ctx);
}

}  // namespace dz::sql::detail
