// ABS, CEIL, FLOOR, SIGN, SQRT, ROUND and the choice functions MIN, MAX,
// GREATEST and LEAST.
#include <cmath>

#include "sql/datetime/limits.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/eval/collate.hpp"
#include "sql/eval/functions.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

bool is_numeric(const Value& v) { return v.is(K::Integer) || v.is(K::Real); }
SqlError numeric_mismatch(const Value& v) { return SqlError::type_mismatch("numeric", v.data_type().display()); }

Result<Value, SqlError> round_value(std::span<const Value> a) {
  if (!is_numeric(a[0])) return fail(numeric_mismatch(a[0]));
  const double x = a[0].is(K::Integer) ? static_cast<double>(a[0].as_integer()) : a[0].as_real();
  if (a.size() == 1) return Value::real(std::round(x));
  if (!a[1].is(K::Integer)) return fail(SqlError::type_mismatch("INTEGER", a[1].data_type().display()));
  // The whole 64-bit precision counts; a scale beyond what a double can
  // express leaves the value as it is, one below it rounds to zero.
  const double factor = std::pow(10.0, static_cast<double>(a[1].as_integer()));
  if (factor == 0.0) return Value::real(std::copysign(0.0, x));
  const double scaled = x * factor;
  if (!std::isfinite(factor) || !std::isfinite(scaled)) return Value::real(x);
  return Value::real(std::round(scaled) / factor);
}

// Whether `a < b` under the collation (a non-BOOLEAN result counts as false).
Result<bool, SqlError> less_than(const Value& a, const Value& b, uint8_t collation, const CancelFlag* cancel) {
  if ((collation == 1 || collation == 2) && a.is(K::Text) && b.is(K::Text)) {
    return compare_text_collated(static_cast<Collation>(collation), a.as_text(), b.as_text()) == Ordering::Less;
  }
  const Value r = DZ_TRY(eval_binary_op(a, BinaryOperator::Lt, b, cancel));
  return r.is(K::Boolean) && r.as_bool();
}

Result<Value, SqlError> least_greatest(std::span<const Value> a, size_t first, bool greatest, uint8_t collation,
                                       const CancelFlag* cancel) {
  size_t best = first;
  for (size_t i = first + 1; i < a.size(); ++i) {
    if (a[i].is_null()) continue;
    const bool take = greatest ? DZ_TRY(less_than(a[best], a[i], collation, cancel))
                               : DZ_TRY(less_than(a[i], a[best], collation, cancel));
    if (take) best = i;
  }
  return a[best];
}

Result<Value, SqlError> min_max_fold(std::span<const Value> a, bool max, uint8_t collation, const CancelFlag* cancel) {
  size_t best = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    const bool choice_less = DZ_TRY(less_than(a[best], a[i], collation, cancel));
    if (max ? choice_less : !choice_less) best = i;
  }
  return a[best];
}

}  // namespace

Result<Value, SqlError> eval_numeric_builtin(Fn fn, const BuiltinCall& call) {
  const auto a = call.args;
  const std::string_view name = call.name;
  const CancelFlag* cancel = call.ctx.session.cancel;
  switch (fn) {
    case Fn::ROUND:
      if (a.size() < 1 || a.size() > 2) return fail(SqlError::invalid_value("ROUND requires 1 or 2 arguments"));
      for (const Value& v : a) {
        if (v.is_null()) return Value::null();
      }
      return round_value(a);
    case Fn::MIN:
    case Fn::MAX: {
      DZ_CHECK(check_min_arg_count(name, a.size(), 2));
      for (const Value& v : a) {
        if (v.is_null()) return Value::null();
      }
      const uint8_t c = function_argument_collation(call.arg_exprs, call.ctx.session.columns);
      return min_max_fold(a, fn == Fn::MAX, c, cancel);
    }
    case Fn::GREATEST:
    case Fn::LEAST: {
      DZ_CHECK(check_min_arg_count(name, a.size(), 1));
      size_t first = 0;
      while (first < a.size() && a[first].is_null()) ++first;
      if (first == a.size()) return Value::null();
      const uint8_t c = function_argument_collation(call.arg_exprs, call.ctx.session.columns);
      return least_greatest(a, first, fn == Fn::GREATEST, c, cancel);
    }
    default: break;
  }
  DZ_CHECK(check_arg_count(name, a.size(), 1));
  const Value& x = a[0];
  if (x.is_null()) return Value::null();
  if (!is_numeric(x)) return fail(numeric_mismatch(x));
  const bool integer = x.is(K::Integer);
  switch (fn) {
    case Fn::ABS:
      if (integer) {
        if (x.as_integer() == INT64_MIN) return fail(SqlError::integer_overflow());
        return Value::integer(x.as_integer() < 0 ? -x.as_integer() : x.as_integer());
      }
      return Value::real(std::fabs(x.as_real()));
    case Fn::CEIL:
    case Fn::CEILING:
      if (integer) return x;
      return Value::integer(dt::saturating_trunc(std::ceil(x.as_real())));
    case Fn::FLOOR:
      if (integer) return x;
      return Value::integer(dt::saturating_trunc(std::floor(x.as_real())));
    case Fn::SIGN: {
      if (integer) return Value::integer(x.as_integer() > 0 ? 1 : x.as_integer() < 0 ? -1 : 0);
      const double r = x.as_real();
      return Value::integer(r > 0 ? 1 : r < 0 ? -1 : 0);
    }
    default: {  // SQRT
      const double r = integer ? static_cast<double>(x.as_integer()) : x.as_real();
      if (r < 0) return Value::null();
      return Value::real(std::sqrt(r));
    }
  }
}

}  // namespace dz::sql
