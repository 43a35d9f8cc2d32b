#include "sql/select/constant_conjuncts.hpp"

#include "sql/access/access_path.hpp"
#include "sql/access/decode_plans.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/select/expr_properties.hpp"

namespace dz::sql {

namespace {

bool holds_for_every_row(const Expr& conjunct) {
  if (!expr_is_row_independent(conjunct)) return false;                 // restriction 1
  if (expr_contains_aggregate(conjunct, true)) return false;            // restriction 1
  if (expr_contains_window_function(conjunct)) return false;            // restriction 1
  const Result<Value, SqlError> value = eval_const_expr(conjunct, nullptr);
  return value && value->is(ValueKind::Boolean) && value->as_bool();   // restriction 2
}

}  // namespace

std::optional<SelectStmt> without_holding_constant_conjuncts(const SelectStmt& stmt) {
  if (!stmt.where_clause) return std::nullopt;
  // The conjuncts are copied only once one is taken out: most statements
  // hold none that is, and go on as written.
  std::vector<const Expr*> staying;
  bool dropped = false;
  for (const Expr* conjunct : split_conjuncts(**stmt.where_clause)) {
    if (holds_for_every_row(*conjunct)) {
      dropped = true;
      continue;
    }
    staying.push_back(conjunct);
  }
  if (!dropped) return std::nullopt;
  std::vector<Expr> kept;
  kept.reserve(staying.size());
  for (const Expr* conjunct : staying) kept.push_back(*conjunct);
  SelectStmt out = stmt;
  out.where_clause.reset();
  if (std::optional<Expr> rest = conjoin(std::move(kept))) out.where_clause = Box<Expr>(std::move(*rest));
  return out;
}

}  // namespace dz::sql
