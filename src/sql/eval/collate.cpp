#include "sql/eval/collate.hpp"

#include <vector>

#include "sql/eval/binary_op.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

constexpr uint8_t kNone = kNoCollationCode;

uint8_t first_of(std::span<const Expr> list) {
  for (const Expr& e : list) {
    const uint8_t c = expr_explicit_collation(e);
    if (c != kNone) return c;
  }
  return kNone;
}

bool governs(uint8_t c) { return c == 1 || c == 2; }

}  // namespace

uint8_t expr_explicit_collation(const Expr& e) {
  using namespace expr;
  auto one = [](const Box<Expr>& b) { return expr_explicit_collation(*b); };
  auto both = [&](const Box<Expr>& a, const Box<Expr>& b) {
    const uint8_t c = one(a);
    return c != kNone ? c : one(b);
  };
  // Leaves first: most operands of a comparison are literals or columns.
  switch (e.tag()) {
    case 0:   // Literal
    case 1:   // BoundColumn
    case 2:   // InputRef
    case 3:   // Column
    case 4:   // QualifiedColumn
    case 10:  // CountStar
    case 13:  // Exists
    case 14:  // ScalarSubquery
    case 22:  // Parameter
    case 25:  // TypedNullRecord
      return kNone;
    case 24: return static_cast<uint8_t>(std::get<Collate>(e.v).collation);
    case 5: {
      // A left-leaning operator chain is searched as a loop: leftmost
      // operand first, then the right operands from the innermost link out.
      std::vector<const BinaryOp*> links;
      const Expr* x = &e;
      for (; x->as<BinaryOp>() != nullptr; x = &*x->as<BinaryOp>()->left) links.push_back(x->as<BinaryOp>());
      uint8_t c = expr_explicit_collation(*x);
      for (size_t i = links.size(); c == kNone && i-- > 0;) c = one(links[i]->right);
      return c;
    }
    case 17: {
      const auto& n = std::get<IsDistinctFrom>(e.v);
      return both(n.left, n.right);
    }
    case 6: return one(std::get<UnaryOp>(e.v).expr);
    case 7: return one(std::get<IsNull>(e.v).expr);
    case 8: return one(std::get<IsNotNull>(e.v).expr);
    case 21: return one(std::get<Cast>(e.v).expr);
    case 11: return one(std::get<InSubquery>(e.v).expr);
    case 9: return first_of(std::get<Function>(e.v).args);
    case 20: return first_of(std::get<Coalesce>(e.v).args);
    case 26: return first_of(std::get<ArrayLiteral>(e.v).elements);
    case 23: return first_of(std::get<WindowFunction>(e.v).args);
    case 12: {
      const auto& n = std::get<InList>(e.v);
      const uint8_t c = one(n.expr);
      return c != kNone ? c : first_of(n.list);
    }
    case 15: return one(std::get<InSet>(e.v).expr);
    case 16: {
      const auto& n = std::get<Between>(e.v);
      uint8_t c = one(n.expr);
      if (c == kNone) c = one(n.low);
      return c != kNone ? c : one(n.high);
    }
    case 18: {
      const auto& n = std::get<Like>(e.v);
      uint8_t c = both(n.expr, n.pattern);
      if (c == kNone && n.escape) c = one(*n.escape);
      return c;
    }
    case 19: {
      const auto& n = std::get<Case>(e.v);
      if (n.operand) {
        const uint8_t c = one(*n.operand);
        if (c != kNone) return c;
      }
      for (const auto& [when, then] : n.conditions) {
        uint8_t c = expr_explicit_collation(when);
        if (c == kNone) c = expr_explicit_collation(then);
        if (c != kNone) return c;
      }
      return n.else_result ? one(*n.else_result) : kNone;
    }
    case 27: {
      const auto& n = std::get<Quantified>(e.v);
      const uint8_t c = one(n.left);
      if (c != kNone) return c;
      if (n.right.kind == QuantifiedOperand::Kind::Array && n.right.array) return one(*n.right.array);
      return kNone;
    }
  }
  return kNone;
}

uint8_t expr_collation(const Expr& e, const ColumnMap* columns) {
  using namespace expr;
  if (auto* n = e.as<BoundColumn>()) return static_cast<uint8_t>(n->collation);
  if (auto* n = e.as<InputRef>()) return collation_code(n->collation);
  if (auto* n = e.as<Column>()) {
    if (columns == nullptr) return kNone;
    auto idx = columns->resolve(n->name);
    if (!idx) return kNone;
    return *idx < columns->collations().size() ? columns->collations()[*idx] : 0;
  }
  if (auto* n = e.as<QualifiedColumn>()) {
    if (columns == nullptr) return kNone;
    auto idx = columns->resolve_qualified(n->table, n->column);
    if (!idx) return kNone;
    return *idx < columns->collations().size() ? columns->collations()[*idx] : 0;
  }
  if (auto* n = e.as<Cast>()) {
    const uint8_t c = expr_collation(*n->expr, columns);
    if (c == static_cast<uint8_t>(Collation::IntervalLength) && !n->data_type.is(ValueKind::Interval)) return kNone;
    return c;
  }
  return kNone;
}

uint8_t expr_comparison_collation(const Expr& e, const ColumnMap* columns) {
  const uint8_t c = expr_explicit_collation(e);
  return c != kNone ? c : expr_collation(e, columns);
}

namespace {
// Whether the implicit collation of `e` can be something other than none
// without consulting the map.
bool may_carry_collation(const Expr& e) {
  const Expr* x = &e;
  while (auto* c = x->as<expr::Cast>()) x = &*c->expr;
  if (x->as<expr::BoundColumn>() != nullptr) return true;
  if (auto* r = x->as<expr::InputRef>()) return r->collation.has_value();
  return false;
}
}  // namespace

uint8_t comparison_collation(const Expr& left, const Expr& right, const ColumnMap* columns) {
  uint8_t c = expr_explicit_collation(left);
  if (c == kNone) c = expr_explicit_collation(right);
  if (c == kNone) {
    // Without COLLATE, collated map columns or collation-carrying nodes, the
    // answer is none; skip the column lookups.
    const bool map_collated = columns != nullptr && columns->has_collated_column();
    if (!map_collated && !may_carry_collation(left) && !may_carry_collation(right)) return kNone;
    c = expr_collation(left, columns);
    if (c == kNone) c = expr_collation(right, columns);
  }
  return governs(c) ? c : kNone;
}

uint8_t function_argument_collation(std::span<const Expr> args, const ColumnMap* columns) {
  for (const Expr& a : args) {
    const uint8_t c = expr_comparison_collation(a, columns);
    if (c != kNone) return c;
  }
  return kNone;
}

Result<Value, SqlError> compare_with_collation(const Value& left, BinaryOperator op, const Value& right,
                                               uint8_t collation, const CancelFlag* cancel) {
  if (!governs(collation) || !left.is(ValueKind::Text) || !right.is(ValueKind::Text) || !is_comparison(op)) {
    return eval_binary_op(left, op, right, cancel);
  }
  const Ordering o = compare_text_collated(static_cast<Collation>(collation), left.as_text(), right.as_text());
  return Value::boolean(comparison_holds(op, o));
}

Result<bool, SqlError> eval_binary_op_collated(const Value& left, const Value& right, uint8_t collation) {
  if (governs(collation) && left.is(ValueKind::Text) && right.is(ValueKind::Text)) {
    return compare_text_collated(static_cast<Collation>(collation), left.as_text(), right.as_text()) ==
           Ordering::Equal;
  }
  const Value r = DZ_TRY(eval_binary_op(left, BinaryOperator::Eq, right, nullptr));
  return r.is(ValueKind::Boolean) && r.as_bool();
}

Result<Value, SqlError> eval_negate(UnaryOperator op, const Value& v) {
  if (v.is_null()) return Value::null();
  if (op == UnaryOperator::Not) {
    if (v.is(ValueKind::Integer)) return Value::boolean(v.as_integer() == 0);
    if (v.is(ValueKind::Boolean)) return Value::boolean(!v.as_bool());
    return fail(SqlError::type_mismatch("BOOLEAN", v.data_type().display()));
  }
  switch (v.kind()) {
    case ValueKind::Integer:
      if (v.as_integer() == INT64_MIN) return fail(SqlError::integer_overflow());
      return Value::integer(-v.as_integer());
    case ValueKind::Real: return Value::real(-v.as_real());
    case ValueKind::Interval: {
      const Interval& iv = v.as_interval();
      if (iv.months == INT32_MIN || iv.days == INT32_MIN || iv.micros == INT64_MIN) {
        return fail(SqlError::invalid_value("interval out of range"));
      }
      return Value::interval(-iv.months, -iv.days, -iv.micros);
    }
    default: return fail(SqlError::type_mismatch("numeric or INTERVAL", v.data_type().display()));
  }
}

bool value_contains_interval(const Value& v) {
  if (v.is(ValueKind::Interval)) return true;
  if (!v.is(ValueKind::Array)) return false;
  for (const Value& e : v.as_array()) {
    if (value_contains_interval(e)) return true;
  }
  return false;
}

}  // namespace dz::sql
