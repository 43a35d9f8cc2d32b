// One dispatch over the expression variants, in three-valued logic.
#include <algorithm>
#include <string>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/stack_room.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/eval/cast.hpp"
#include "sql/eval/collate.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/eval_internal.hpp"
#include "sql/eval/functions.hpp"
#include "sql/eval/in_list_set.hpp"
#include "sql/eval/integer_array_probe.hpp"
#include "sql/eval/like.hpp"
#include "sql/parser/convert/integer_in_list.hpp"
#include "sql/parser/debug_render.hpp"

namespace dz::sql {

using detail::eval_operand;

namespace {

using K = ValueKind;

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

Result<Value, SqlError> row_value(std::span<const Value> row, size_t index) {
  if (index >= row.size()) {
    return fail(SqlError::plan("internal input slot " + std::to_string(index) + " is outside the execution row"));
  }
  return row[index];
}

[[gnu::noinline]] Result<Value, SqlError> eval_input_ref(const expr::InputRef& n, const EvalContext& ctx) {
  if (ctx.apply != nullptr) {
    const CancelFlag* f = ctx.session.cancel;
    if (f != nullptr && !f->empty() && f->is_cancelled()) return fail(SqlError::interrupted());
    std::optional<Value> v = DZ_TRY(ctx.apply->slot_value(n.index, ctx.session));
    if (v) return std::move(*v);
  }
  return row_value(ctx.session.row, n.index);
}

[[gnu::noinline]] Result<Value, SqlError> eval_column(const expr::Column& n, const EvalContext& ctx) {
  if (ctx.session.columns == nullptr) return fail(SqlError::column_not_found(n.name));
  const size_t i = DZ_TRY(ctx.session.columns->resolve(n.name));
  return row_value(ctx.session.row, i);
}

Result<Value, SqlError> side_value(const std::optional<std::span<const Value>>& row, size_t i) {
  if (!row) return Value::null();
  return row_value(*row, i);
}

[[gnu::noinline]] Result<Value, SqlError> eval_qualified(const expr::QualifiedColumn& n, const EvalContext& ctx) {
  const EvalSession& s = ctx.session;
  if (s.excluded_columns != nullptr && ieq(n.table, "excluded")) {
    const size_t i = DZ_TRY(s.excluded_columns->resolve(str_to_ascii_lowercase(n.column)));
    if (s.excluded_source != nullptr) return s.excluded_source->value(i);
    return row_value(s.excluded_row, i);
  }
  const bool is_new = ieq(n.table, "new");
  const bool is_old = ieq(n.table, "old");
  if (is_new || is_old) {
    if (s.trigger_columns != nullptr) {
      const size_t i = DZ_TRY(s.trigger_columns->resolve(str_to_ascii_lowercase(n.column)));
      return side_value(is_new ? s.new_row : s.old_row, i);
    }
    if (const auto& images = trigger_rows_slot()) {
      const ColumnMap map(is_new ? std::span<const ColumnSpec>(images->new_columns)
                                 : std::span<const ColumnSpec>(images->old_columns));
      const size_t i = DZ_TRY(map.resolve(str_to_ascii_lowercase(n.column)));
      const auto& row = is_new ? images->new_row : images->old_row;
      if (!row) return Value::null();
      return row_value(*row, i);
    }
  }
  if (s.columns == nullptr) return fail(SqlError::column_not_found(n.table + "." + n.column));
  const size_t i = DZ_TRY(s.columns->resolve_qualified(n.table, n.column));
  return row_value(s.row, i);
}

[[gnu::noinline]] Result<Value, SqlError> eval_parameter(const expr::Parameter& n, const EvalContext& ctx) {
  std::span<const Value> params = ctx.session.params;
  if (params.empty()) params = thread_parameters();
  if (n.index == 0 || n.index > params.size()) {
    return fail(SqlError::parameter_count_mismatch(n.index, params.size()));
  }
  return params[n.index - 1];
}

// A collation only matters between two TEXT values; for any other pair the
// walk over the operand expressions is skipped.
uint8_t text_pair_collation(const Value& a, const Value& b, const Expr& ea, const Expr& eb, const EvalContext& ctx) {
  if (!a.is(K::Text) || !b.is(K::Text)) return kNoCollationCode;
  return comparison_collation(ea, eb, ctx.session.columns);
}

// One link of an operator chain, its left operand already evaluated.
[[gnu::noinline]] Result<Value, SqlError> apply_binary(const expr::BinaryOp& n, Value left, const EvalContext& ctx) {
  if (n.op == BinaryOperator::And) {
    // AND stops at a false left operand, so a guard such as
    // "a <> 0 AND 10 / a > 1" protects its row.
    const std::optional<bool> truth = DZ_TRY(truth_value(left));
    if (truth == false) return Value::boolean(false);
  }
  const Value right = DZ_TRY(eval_operand(*n.right, ctx));
  if (!is_comparison(n.op)) return eval_binary_op(left, n.op, right, ctx.session.cancel);
  return compare_with_collation(left, n.op, right, text_pair_collation(left, right, *n.left, *n.right, ctx),
                                ctx.session.cancel);
}

// Operator chains (a + b + c ..., a AND b AND ...) lean left without limit,
// so they are walked as a loop from the innermost link outwards: the same
// operands in the same order as the recursion, one frame for the whole chain.
Result<Value, SqlError> eval_binary(const expr::BinaryOp& n, const EvalContext& ctx) {
  const auto* inner = n.left->as<expr::BinaryOp>();
  if (inner == nullptr) return apply_binary(n, DZ_TRY(eval_operand(*n.left, ctx)), ctx);
  std::vector<const expr::BinaryOp*> links{&n};
  for (; inner != nullptr; inner = inner->left->as<expr::BinaryOp>()) links.push_back(inner);
  Value acc = DZ_TRY(eval_operand(*links.back()->left, ctx));
  for (size_t i = links.size(); i-- > 0;) acc = DZ_TRY(apply_binary(*links[i], std::move(acc), ctx));
  return acc;
}

// Equality under the pair's collation; a NULL or non-BOOLEAN result is false.
Result<bool, SqlError> collated_equal(const Value& a, const Value& b, const Expr& ea, const Expr& eb,
                                      const EvalContext& ctx) {
  const uint8_t c = text_pair_collation(a, b, ea, eb, ctx);
  const Value r = DZ_TRY(compare_with_collation(a, BinaryOperator::Eq, b, c, ctx.session.cancel));
  return r.is(K::Boolean) && r.as_bool();
}

[[gnu::noinline]] Result<Value, SqlError> eval_in_list(const expr::InList& n, const EvalContext& ctx) {
  const Value x = DZ_TRY(eval_operand(*n.expr, ctx));
  if (n.list.empty()) return Value::boolean(n.negated);
  if (x.is_null()) return Value::null();
  // Every item is a non-NULL INTEGER: an INTEGER operand equals one of them
  // exactly when the search finds it, and no item can make the answer NULL.
  if (n.sorted_integers != nullptr && x.is(K::Integer)) {
    const bool found = std::binary_search(n.sorted_integers->begin(), n.sorted_integers->end(), x.as_integer());
    return Value::boolean(found != n.negated);
  }
  if (const std::optional<InListAnswer> set = probe_in_list_set(n, x, ctx)) {
    if (set->found) return Value::boolean(!n.negated);
    return set->saw_null ? Value::null() : Value::boolean(n.negated);
  }
  if (n.list.size() >= kSortedInListMinItems) in_list_counters().item_walks.fetch_add(1, std::memory_order_relaxed);
  bool saw_null = false;
  for (const Expr& item : n.list) {
    const Value v = DZ_TRY(eval_operand(item, ctx));
    if (v.is_null()) {
      saw_null = true;
      continue;
    }
    if (DZ_TRY(collated_equal(x, v, *n.expr, item, ctx))) return Value::boolean(!n.negated);
  }
  if (saw_null) return Value::null();
  return Value::boolean(n.negated);
}

uint8_t family_mask(const Value& x) {
  switch (x.kind()) {
    case K::Integer:
    case K::Text: return 15;
    case K::Time:
    case K::Interval: return 48;
    case K::Date: return 52;
    case K::Timestamp: return 49;
    default: return 0;
  }
}

[[gnu::noinline]] Result<Value, SqlError> eval_in_set(const expr::InSet& n, const EvalContext& ctx) {
  const Value x = DZ_TRY(eval_operand(*n.expr, ctx));
  uint8_t c = expr_comparison_collation(*n.expr, ctx.session.columns);
  if (c != 1 && c != 2) c = static_cast<uint8_t>(n.collation);
  if (c != 1 && c != 2) c = kNoCollationCode;
  if (n.values.empty() && !n.has_null) return Value::boolean(n.negated);
  if (x.is_null()) return Value::null();
  bool scan = c != kNoCollationCode && x.is(K::Text);
  if (!scan) {
    scan = (n.families.bits & family_mask(x)) != 0 || (x.is(K::Interval) && (n.families.bits & 8) != 0) ||
           (x.is(K::Array) && value_contains_interval(x));
  }
  bool found = false;
  if (scan) {
    for (const Value& m : n.values) {
      if (DZ_TRY(eval_binary_op_collated(x, m, c))) {
        found = true;
        break;
      }
    }
  } else {
    found = n.values.contains(x);
  }
  if (found) return Value::boolean(!n.negated);
  if (n.has_null) return Value::null();
  return Value::boolean(n.negated);
}

[[gnu::noinline]] Result<Value, SqlError> eval_quantified(const expr::Quantified& n, const EvalContext& ctx) {
  if (!is_comparison(n.op)) {
    return fail(SqlError::unsupported("ANY/ALL comparison op " + std::string(binary_operator_name(n.op))));
  }
  const Value x = DZ_TRY(eval_operand(*n.left, ctx));
  if (n.right.kind == QuantifiedOperand::Kind::Subquery || !n.right.array) {
    return fail(SqlError::unsupported("ANY/ALL subquery not materialized (internal error)"));
  }
  const Expr& array_expr = **n.right.array;
  const Value arr = DZ_TRY(eval_operand(array_expr, ctx));
  if (arr.is_null()) return Value::null();
  if (!arr.is(K::Array)) return fail(SqlError::type_mismatch("ARRAY", arr.data_type().display()));
  const bool all = n.quantifier == Quantifier::All;
  const auto elements = arr.as_array();
  if (x.is_null()) {
    if (elements.empty()) return Value::boolean(all);
    return Value::null();
  }
  // `x = ANY(long INTEGER array)`: one search instead of a comparison per element.
  if (!all && n.op == BinaryOperator::Eq && x.is(K::Integer)) {
    if (const std::optional<IntegerArrayProbe> probe = probe_integer_array(arr, x.as_integer())) {
      if (probe->found) return Value::boolean(true);
      return probe->saw_null ? Value::null() : Value::boolean(false);
    }
  }
  const uint8_t c = comparison_collation(*n.left, array_expr, ctx.session.columns);
  bool saw_null = false, any_true = false, any_false = false;
  for (const Value& e : elements) {
    if (e.is_null()) {
      saw_null = true;
      continue;
    }
    const Value r = DZ_TRY(compare_with_collation(x, n.op, e, c, ctx.session.cancel));
    if (r.is_null()) {
      saw_null = true;
    } else if (r.is(K::Boolean)) {
      (r.as_bool() ? any_true : any_false) = true;
    } else {
      return fail(SqlError::type_mismatch("BOOLEAN", r.data_type().display()));
    }
  }
  if (all) {
    if (any_false) return Value::boolean(false);
    if (saw_null) return Value::null();
    return Value::boolean(true);
  }
  if (any_true) return Value::boolean(true);
  if (saw_null) return Value::null();
  return Value::boolean(false);
}

[[gnu::noinline]] Result<Value, SqlError> eval_between(const expr::Between& n, const EvalContext& ctx) {
  const Value x = DZ_TRY(eval_operand(*n.expr, ctx));
  const Value lo = DZ_TRY(eval_operand(*n.low, ctx));
  const Value hi = DZ_TRY(eval_operand(*n.high, ctx));
  const CancelFlag* f = ctx.session.cancel;
  const Value ge = DZ_TRY(
      compare_with_collation(x, BinaryOperator::GtEq, lo, text_pair_collation(x, lo, *n.expr, *n.low, ctx), f));
  const Value le = DZ_TRY(
      compare_with_collation(x, BinaryOperator::LtEq, hi, text_pair_collation(x, hi, *n.expr, *n.high, ctx), f));
  auto truth = [](const Value& v) -> std::optional<bool> {
    if (v.is(K::Boolean)) return v.as_bool();
    return std::nullopt;
  };
  const std::optional<bool> g = truth(ge), l = truth(le);
  std::optional<bool> r;
  if (g == false) {
    r = false;
  } else if (g == true) {
    r = l;
  } else {
    r = l == false ? std::optional<bool>(false) : std::nullopt;
  }
  if (!r) return Value::null();
  return Value::boolean(*r != n.negated);
}

[[gnu::noinline]] Result<Value, SqlError> eval_distinct(const expr::IsDistinctFrom& n, const EvalContext& ctx) {
  const Value a = DZ_TRY(eval_operand(*n.left, ctx));
  const Value b = DZ_TRY(eval_operand(*n.right, ctx));
  bool equal = false;
  if (a.is_null() || b.is_null()) {
    equal = a.is_null() && b.is_null();
  } else {
    equal = DZ_TRY(collated_equal(a, b, *n.left, *n.right, ctx));
  }
  return Value::boolean(n.negated ? equal : !equal);
}

[[gnu::noinline]] Result<Value, SqlError> eval_like(const expr::Like& n, const EvalContext& ctx) {
  const Value x = DZ_TRY(eval_operand(*n.expr, ctx));
  const Value p = DZ_TRY(eval_operand(*n.pattern, ctx));
  if (n.escape) {
    const Value e = DZ_TRY(eval_operand(**n.escape, ctx));
    return sql_like_match(x, p, &e, n.negated);
  }
  return sql_like_match(x, p, nullptr, n.negated);
}

bool satisfies(const Value& v) {
  if (v.is_null()) return false;
  if (v.is(K::Boolean)) return v.as_bool();
  if (v.is(K::Integer)) return v.as_integer() != 0;
  return true;
}

[[gnu::noinline]] Result<Value, SqlError> eval_case(const expr::Case& n, const EvalContext& ctx) {
  if (n.operand) {
    const Value x = DZ_TRY(eval_operand(**n.operand, ctx));
    for (const auto& [when, then] : n.conditions) {
      const Value w = DZ_TRY(eval_operand(when, ctx));
      if (x.is_null() || w.is_null()) continue;
      if (DZ_TRY(collated_equal(x, w, **n.operand, when, ctx))) return eval_operand(then, ctx);
    }
  } else {
    for (const auto& [when, then] : n.conditions) {
      const Value w = DZ_TRY(eval_operand(when, ctx));
      if (satisfies(w)) return eval_operand(then, ctx);
    }
  }
  if (n.else_result) return eval_operand(**n.else_result, ctx);
  return Value::null();
}

[[gnu::noinline]] Result<Value, SqlError> eval_coalesce(const expr::Coalesce& n, const EvalContext& ctx) {
  for (const Expr& a : n.args) {
    Value v = DZ_TRY(eval_operand(a, ctx));
    if (!v.is_null()) return v;
  }
  return Value::null();
}

[[gnu::noinline]] Result<Value, SqlError> eval_array(const expr::ArrayLiteral& n, const EvalContext& ctx) {
  std::vector<Value> out;
  out.reserve(n.elements.size());
  for (const Expr& e : n.elements) out.push_back(DZ_TRY(eval_operand(e, ctx)));
  return Value::array(std::move(out));
}

}  // namespace

Result<Value, SqlError> eval_expr(const Expr& e, const EvalContext& ctx) {
  using namespace expr;
  // Operator chains are walked without recursion; any other nesting follows
  // the text, which the parser bounds. Trees built or expanded elsewhere
  // (views, rewrites) and threads with small stacks meet the stack check
  // instead of overflowing.
  if (!stack_has_room()) return fail(SqlError::nested_too_deeply());
  switch (e.tag()) {
    case 0: return std::get<Literal>(e.v).value;
    case 1: return std::get<BoundColumn>(e.v).value;
    case 2: return eval_input_ref(std::get<InputRef>(e.v), ctx);
    case 3: return eval_column(std::get<Column>(e.v), ctx);
    case 4: return eval_qualified(std::get<QualifiedColumn>(e.v), ctx);
    case 5: return eval_binary(std::get<BinaryOp>(e.v), ctx);
    case 6: {
      const auto& n = std::get<UnaryOp>(e.v);
      const Value v = DZ_TRY(eval_operand(*n.expr, ctx));
      return eval_negate(n.op, v);
    }
    case 7: return Value::boolean(DZ_TRY(eval_operand(*std::get<IsNull>(e.v).expr, ctx)).is_null());
    case 8: return Value::boolean(!DZ_TRY(eval_operand(*std::get<IsNotNull>(e.v).expr, ctx)).is_null());
    case 9: {
      const auto& n = std::get<Function>(e.v);
      return eval_scalar_function(n.name, n.args, ctx);
    }
    case 10: return fail(SqlError::unsupported("COUNT(*) in non-aggregate context"));
    case 11:
    case 13:
    case 14: return fail(SqlError::unsupported("subquery not materialized (internal error)"));
    case 12: return eval_in_list(std::get<InList>(e.v), ctx);
    case 15: return eval_in_set(std::get<InSet>(e.v), ctx);
    case 16: return eval_between(std::get<Between>(e.v), ctx);
    case 17: return eval_distinct(std::get<IsDistinctFrom>(e.v), ctx);
    case 18: return eval_like(std::get<Like>(e.v), ctx);
    case 19: return eval_case(std::get<Case>(e.v), ctx);
    case 20: return eval_coalesce(std::get<Coalesce>(e.v), ctx);
    case 21: {
      const auto& n = std::get<Cast>(e.v);
      const Value v = DZ_TRY(eval_operand(*n.expr, ctx));
      return eval_cast(v, n.data_type, ctx.session.cancel);
    }
    case 22: return eval_parameter(std::get<Parameter>(e.v), ctx);
    case 23: return fail(SqlError::unsupported("window functions are only allowed in SELECT columns"));
    case 24: return eval_operand(*std::get<Collate>(e.v).expr, ctx);
    case 25: return Value::null();
    case 26: return eval_array(std::get<ArrayLiteral>(e.v), ctx);
    case 27: return eval_quantified(std::get<Quantified>(e.v), ctx);
  }
  return fail(SqlError::unsupported("expression"));
}

}  // namespace dz::sql
