#include "sql/select/aggregate_values.hpp"
#include "sql/select/expr_walk.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/window_stage.hpp"

namespace dz::sql {

void extract_aggregate_calls(Expr& e, std::vector<Expr>& calls, size_t base, const ColumnMap& source) {
  if (is_aggregate_call(e)) {
    const Collation collation = expr_item_collation(e, source);
    const uint64_t slot = base + calls.size();
    calls.push_back(std::move(e));
    e = Expr(expr::InputRef{slot, collation});
    return;
  }
  for_each_operand(e, [&](Expr& child) { extract_aggregate_calls(child, calls, base, source); });
}

}  // namespace dz::sql
