#include "sql/select/first_row_query.hpp"

#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"

namespace dz::sql {

std::optional<SelectStmt> first_row_query(const SelectStmt& s) {
  if (s.limit || s.offset || !s.order_by.empty() || !s.group_by.empty() || s.having) return std::nullopt;
  for (const SelectColumn& item : s.columns) {
    if (item.expr && expr_contains_aggregate(**item.expr, true)) return std::nullopt;
  }
  std::optional<std::string> volatile_call;
  find_volatile_call(s, volatile_call);
  if (volatile_call) return std::nullopt;
  SelectStmt limited = s;
  limited.limit = Box<Expr>(Expr(expr::Literal{Value::integer(1)}));
  return limited;
}

}  // namespace dz::sql
