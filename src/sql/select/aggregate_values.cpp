#include "sql/select/aggregate_values.hpp"

#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/select/aggregate_call.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

namespace {

Result<Value, SqlError> aggregate_value(const Expr& call, const GroupContext& group) {
  if (call.as<expr::CountStar>()) {
    DZ_CHECK(check_cancel(group.cancel));
    return Value::integer(static_cast<int64_t>(group.rows.size()));
  }
  const auto& f = *call.as<expr::Function>();
  return resolve_aggregate_call(f.name, f.args, f.distinct, f.filter ? &**f.filter : nullptr, group);
}

}  // namespace

bool is_aggregate_call(const Expr& e) {
  if (e.as<expr::CountStar>()) return true;
  const auto* f = e.as<expr::Function>();
  return f != nullptr && is_aggregate_function_name(str_to_ascii_uppercase(f->name), f->args.size());
}

Result<Expr, SqlError> resolve_aggregates(const Expr& e, const ColumnMap& source, std::span<const Row* const> rows,
                                          const CancelFlag* cancel, const SubqueryApplyFn* apply) {
  const GroupContext group{rows, source, cancel, apply};
  // An item that is one aggregate call (`max(u.v)`, evaluated per group of
  // a keyed subquery) becomes its value without copying the call's tree.
  if (is_aggregate_call(e)) return Expr(expr::Literal{DZ_TRY(aggregate_value(e, group))});
  Expr copy = e;
  std::optional<SqlError> error;
  walk_operands(copy, [&](Expr& node) {
    if (node.as<expr::WindowFunction>()) return WalkStep::Skip;
    if (!is_aggregate_call(node)) return WalkStep::Descend;
    auto value = aggregate_value(node, group);
    if (!value) {
      error = std::move(value).error();
      return WalkStep::Stop;
    }
    node = Expr(expr::Literal{std::move(*value)});
    return WalkStep::Skip;
  });
  if (error) return fail(std::move(*error));
  return copy;
}

std::optional<PlainAggregateCall> plain_aggregate_call(const Expr& e, const ColumnMap& map) {
  if (e.as<expr::CountStar>() != nullptr) return PlainAggregateCall{};
  const auto* f = e.as<expr::Function>();
  const std::optional<AggregateKind> kind = f != nullptr ? plain_aggregate_kind(*f) : std::nullopt;
  if (!kind) return std::nullopt;
  return PlainAggregateCall{*kind, &f->args[0], expr_item_collation(f->args[0], map)};
}

}  // namespace dz::sql
