#include "sql/select/aggregate_values.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/window_stage.hpp"

namespace dz::sql {

void extract_aggregate_calls(Expr& root, std::vector<Expr>& calls, size_t base, const ColumnMap& source) {
  walk_operands(root, [&](Expr& e) {
    if (!is_aggregate_call(e)) return WalkStep::Descend;
    const Collation collation = expr_item_collation(e, source);
    const uint64_t slot = base + calls.size();
    calls.push_back(std::move(e));
    e = Expr(expr::InputRef{slot, collation});
    return WalkStep::Skip;
  });
}

}  // namespace dz::sql
