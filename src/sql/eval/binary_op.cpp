#include "sql/eval/binary_op.hpp"

#include <cmath>

#include "base/cancel_flag.hpp"
#include "sql/datetime/arith.hpp"
#include "sql/datetime/literals.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/fts/sql_functions.hpp"
#include "sql/json/access.hpp"
#include "sql/json/contains.hpp"
#include "sql/json/edit.hpp"
#include "sql/json/path_bridge.hpp"
#include "sql/json/path_functions.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;
using Op = BinaryOperator;

bool is_datetime(K k) { return k == K::Time || k == K::Date || k == K::Timestamp || k == K::Interval; }
bool is_json(K k) { return k == K::Json || k == K::Jsonb; }

std::string pair_text(const Value& a, const Value& b) {
  return a.data_type().display() + " and " + b.data_type().display();
}

Value from_ordering(Op op, Ordering o) { return Value::boolean(comparison_holds(op, o)); }

Value general_compare(const Value& a, Op op, const Value& b) {
  if (a.is(K::Array) && b.is(K::Array)) return from_ordering(op, a.cmp(b));
  if (op == Op::Eq) return Value::boolean(value_eq(a, b));
  if (op == Op::NotEq) return Value::boolean(!value_eq(a, b));
  return from_ordering(op, a.cmp_full(b));
}

Result<Value, SqlError> numeric_arith(const Value& a, Op op, const Value& b) {
  if (a.is(K::Integer) && b.is(K::Integer)) {
    const int64_t x = a.as_integer(), y = b.as_integer();
    int64_t r = 0;
    bool overflow = false;
    switch (op) {
      case Op::Add: overflow = __builtin_add_overflow(x, y, &r); break;
      case Op::Sub: overflow = __builtin_sub_overflow(x, y, &r); break;
      case Op::Mul: overflow = __builtin_mul_overflow(x, y, &r); break;
      case Op::Div:
        overflow = x == INT64_MIN && y == -1;
        if (!overflow) r = x / y;
        break;
      default:
        overflow = x == INT64_MIN && y == -1;
        if (!overflow) r = x % y;
        break;
    }
    if (overflow) return fail(SqlError::integer_overflow());
    return Value::integer(r);
  }
  const bool an = a.is(K::Integer) || a.is(K::Real);
  const bool bn = b.is(K::Integer) || b.is(K::Real);
  if (!an || !bn) return fail(SqlError::type_mismatch("numeric", pair_text(a, b)));
  const double x = a.is(K::Integer) ? static_cast<double>(a.as_integer()) : a.as_real();
  const double y = b.is(K::Integer) ? static_cast<double>(b.as_integer()) : b.as_real();
  switch (op) {
    case Op::Add: return Value::real(x + y);
    case Op::Sub: return Value::real(x - y);
    case Op::Mul: return Value::real(x * y);
    case Op::Div: return Value::real(x / y);
    default: return Value::real(std::fmod(x, y));
  }
}

// The date/time rules; nothing when none applies to the combination.
Result<std::optional<Value>, SqlError> datetime_arith(const Value& a, Op op, const Value& b) {
  const K ka = a.kind(), kb = b.kind();
  if (op == Op::Add || op == Op::Sub) {
    if ((is_datetime(ka) && kb == K::Real) || (ka == K::Real && is_datetime(kb))) {
      return fail(SqlError::type_mismatch("INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL)",
                                          pair_text(a, b)));
    }
    if ((ka == K::Timestamp && kb == K::Integer) || (op == Op::Add && ka == K::Integer && kb == K::Timestamp)) {
      return fail(SqlError::type_mismatch("INTERVAL (use CAST or explicit unit)", pair_text(a, b)));
    }
  }
  if (op == Op::Add) {
    if (ka == K::Time && kb == K::Interval) return Value::time(DZ_TRY(time_add_interval(a.as_time(), b.as_interval())));
    if (ka == K::Date && kb == K::Integer) return Value::date(DZ_TRY(date_add_days(a.as_date(), b.as_integer())));
    if (ka == K::Integer && kb == K::Date) return Value::date(DZ_TRY(date_add_days(b.as_date(), a.as_integer())));
    if (ka == K::Date && kb == K::Interval) {
      return Value::timestamp(DZ_TRY(date_add_interval(a.as_date(), b.as_interval())));
    }
    if (ka == K::Interval && kb == K::Date) {
      return Value::timestamp(DZ_TRY(date_add_interval(b.as_date(), a.as_interval())));
    }
    if (ka == K::Timestamp && kb == K::Interval) {
      const Interval& iv = b.as_interval();
      return Value::timestamp(DZ_TRY(timestamp_add_interval(a.as_timestamp(), iv.months, iv.days, iv.micros)));
    }
    if (ka == K::Interval && kb == K::Timestamp) {
      const Interval& iv = a.as_interval();
      return Value::timestamp(DZ_TRY(timestamp_add_interval(b.as_timestamp(), iv.months, iv.days, iv.micros)));
    }
    if (ka == K::Interval && kb == K::Interval) {
      return Value::interval(DZ_TRY(interval_add(a.as_interval(), b.as_interval())));
    }
  }
  if (op == Op::Sub) {
    if (ka == K::Time && kb == K::Time) return Value::interval(0, 0, a.as_time() - b.as_time());
    if (ka == K::Time && kb == K::Interval) {
      const Interval neg = DZ_TRY(interval_neg(b.as_interval()));
      return Value::time(DZ_TRY(time_add_interval(a.as_time(), neg)));
    }
    if (ka == K::Date && kb == K::Integer) return Value::date(DZ_TRY(date_sub_days(a.as_date(), b.as_integer())));
    if (ka == K::Date && kb == K::Date) return Value::integer(DZ_TRY(date_diff_days(a.as_date(), b.as_date())));
    if (ka == K::Date && kb == K::Interval) {
      const Interval neg = DZ_TRY(interval_neg(b.as_interval()));
      return Value::timestamp(DZ_TRY(date_add_interval(a.as_date(), neg)));
    }
    if (ka == K::Timestamp && kb == K::Interval) {
      const Interval neg = DZ_TRY(interval_neg(b.as_interval()));
      return Value::timestamp(DZ_TRY(timestamp_add_interval(a.as_timestamp(), neg.months, neg.days, neg.micros)));
    }
    if (ka == K::Timestamp && kb == K::Timestamp) {
      return Value::interval(DZ_TRY(timestamp_diff(a.as_timestamp(), b.as_timestamp())));
    }
    if (ka == K::Interval && kb == K::Interval) {
      return Value::interval(DZ_TRY(interval_sub(a.as_interval(), b.as_interval())));
    }
  }
  if (op == Op::Mul) {
    if (ka == K::Interval && kb == K::Integer) return Value::interval(DZ_TRY(interval_mul_int(a.as_interval(), b.as_integer())));
    if (ka == K::Integer && kb == K::Interval) return Value::interval(DZ_TRY(interval_mul_int(b.as_interval(), a.as_integer())));
    if (ka == K::Interval && kb == K::Real) return Value::interval(DZ_TRY(interval_mul_div(a.as_interval(), b.as_real(), false)));
    if (ka == K::Real && kb == K::Interval) return Value::interval(DZ_TRY(interval_mul_div(b.as_interval(), a.as_real(), false)));
  }
  if (op == Op::Div && ka == K::Interval) {
    if (kb == K::Integer) {
      return Value::interval(DZ_TRY(interval_mul_div(a.as_interval(), static_cast<double>(b.as_integer()), true)));
    }
    if (kb == K::Real) return Value::interval(DZ_TRY(interval_mul_div(a.as_interval(), b.as_real(), true)));
  }
  if (is_comparison(op)) {
    if (ka == K::Interval && kb == K::Interval) {
      const __int128 x = interval_length_micros(a.as_interval());
      const __int128 y = interval_length_micros(b.as_interval());
      return from_ordering(op, compare_scalar(x, y));
    }
    std::optional<Value> ca, cb;
    if ((ka == K::Date && kb == K::Timestamp) || (ka == K::Timestamp && kb == K::Date)) {
      ca = a.coerce_to(DataType(K::Timestamp));
      cb = b.coerce_to(DataType(K::Timestamp));
    } else if (is_datetime(ka) != is_datetime(kb)) {
      if (is_datetime(ka)) {
        ca = a;
        if (kb != K::Real) cb = b.coerce_to(DataType(ka));
      } else {
        cb = b;
        if (ka != K::Real) ca = a.coerce_to(DataType(kb));
      }
    }
    if (ca && cb) return from_ordering(op, ca->cmp(*cb));
    return general_compare(a, op, b);
  }
  return std::optional<Value>();
}

}  // namespace

bool is_comparison(BinaryOperator op) { return op >= Op::Eq && op <= Op::GtEq; }

bool comparison_holds(BinaryOperator op, Ordering o) {
  switch (op) {
    case Op::Eq: return o == Ordering::Equal;
    case Op::NotEq: return o != Ordering::Equal;
    case Op::Lt: return o == Ordering::Less;
    case Op::Gt: return o == Ordering::Greater;
    case Op::LtEq: return o != Ordering::Greater;
    case Op::GtEq: return o != Ordering::Less;
    default: return false;
  }
}

bool value_eq(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) {
    const bool an = a.is(K::Integer) || a.is(K::Real);
    const bool bn = b.is(K::Integer) || b.is(K::Real);
    if (!an || !bn) return false;
  }
  return a.cmp_full(b) == Ordering::Equal;
}

Result<std::optional<bool>, SqlError> truth_value(const Value& v) {
  switch (v.kind()) {
    case K::Null: return std::optional<bool>();
    case K::Boolean: return std::optional<bool>(v.as_bool());
    case K::Integer: return std::optional<bool>(v.as_integer() != 0);
    default: return fail(SqlError::type_mismatch("BOOLEAN", v.data_type().display()));
  }
}

Result<std::string, SqlError> render_value_text(const Value& v, const CancelFlag* cancel) {
  switch (v.kind()) {
    case K::Jsonb:
    case K::TsVector:
    case K::TsQuery:
    case K::Array: return value_to_text_cancellable(v, cancel);
    default: return value_display(v);
  }
}

Result<Value, SqlError> eval_binary_op(const Value& left, BinaryOperator op, const Value& right,
                                       const CancelFlag* cancel) {
  if (op == Op::And || op == Op::Or) {
    const std::optional<bool> l = DZ_TRY(truth_value(left));
    const std::optional<bool> r = DZ_TRY(truth_value(right));
    if (op == Op::And) {
      if (l == false || r == false) return Value::boolean(false);
      if (l && r) return Value::boolean(true);
      return Value::null();
    }
    if (l == true || r == true) return Value::boolean(true);
    if (l && r) return Value::boolean(false);
    return Value::null();
  }
  if (left.is_null() || right.is_null()) return Value::null();
  if (is_datetime(left.kind()) || is_datetime(right.kind())) {
    std::optional<Value> r = DZ_TRY(datetime_arith(left, op, right));
    if (r) return std::move(*r);
  }
  switch (op) {
    case Op::Add:
    case Op::Mul: return numeric_arith(left, op, right);
    case Op::Sub:
      if (is_json(left.kind())) return json_subtract(left, right, cancel);
      return numeric_arith(left, op, right);
    case Op::Div:
    case Op::Mod:
      if ((right.is(K::Integer) && right.as_integer() == 0) || (right.is(K::Real) && right.as_real() == 0.0)) {
        return fail(SqlError::division_by_zero());
      }
      return numeric_arith(left, op, right);
    case Op::Eq:
    case Op::NotEq:
    case Op::Lt:
    case Op::Gt:
    case Op::LtEq:
    case Op::GtEq: return general_compare(left, op, right);
    case Op::Concat: {
      if (is_json(left.kind())) return json_concat(left, right, cancel);
      if (left.is(K::TsVector) && right.is(K::TsVector)) {
        return fts::tsvector_concat(left.as_bytes(), right.as_bytes(), cancel);
      }
      if (is_json(right.kind())) return json_concat(left, right, cancel);
      std::string text = DZ_TRY(render_value_text(left, cancel));
      text += DZ_TRY(render_value_text(right, cancel));
      return Value::text(text);
    }
    case Op::VectorL2: return sql_vector_distance(left, right, 0);
    case Op::VectorInner: return sql_vector_distance(left, right, 1);
    case Op::VectorCosine: return sql_vector_distance(left, right, 2);
    default: return json_binary_op(left, op, right, cancel);
  }
}

namespace {
bool flag_set(const CancelFlag* f) { return f != nullptr && !f->empty() && f->is_cancelled(); }
}  // namespace

Result<Value, SqlError> json_binary_op(const Value& left, BinaryOperator op, const Value& right,
                                       const CancelFlag* cancel) {
  switch (op) {
    case Op::JsonHasKey: return jsonb_has_key(left, right, cancel);
    case Op::JsonHasAnyKey: return jsonb_has_any_key(left, right, cancel);
    case Op::JsonHasAllKeys: return jsonb_has_all_keys(left, right, cancel);
    case Op::JsonPathMatch: return fts::eval_match_operator(left, right, cancel, jsonb_path_match_operator);
    case Op::JsonPathExistsTz:
    case Op::JsonPathMatchTz: {
      const Value args[2] = {left, right};
      return op == Op::JsonPathExistsTz ? jsonb_path_exists_tz(args, cancel) : jsonb_path_match_tz(args, cancel);
    }
    case Op::VectorL2: return sql_vector_distance(left, right, 0);
    case Op::VectorInner: return sql_vector_distance(left, right, 1);
    case Op::VectorCosine: return sql_vector_distance(left, right, 2);
    default: break;
  }
  // ->, #> and #- name a left operand of the wrong kind before anything else.
  if ((op == Op::JsonGet || op == Op::JsonPath || op == Op::JsonDeletePath) && !is_json(left.kind())) {
    return fail(SqlError::type_mismatch("JSON or JSONB", left.data_type().display()));
  }
  if (flag_set(cancel)) return fail(SqlError::interrupted());
  Result<Value, SqlError> r = Value::null();
  switch (op) {
    case Op::JsonGet: r = json_get_op(left, right, false, cancel); break;
    case Op::JsonGetText: r = json_get_op(left, right, true, cancel); break;
    case Op::JsonPath: r = json_get_path_op(left, right, false, cancel); break;
    case Op::JsonPathText: r = json_get_path_op(left, right, true, cancel); break;
    case Op::JsonContains: r = json_contains_op(left, right, cancel); break;
    case Op::JsonContainedBy: r = json_contains_op(right, left, cancel); break;
    case Op::JsonDeletePath: r = json_delete_path(left, right, cancel); break;
    case Op::JsonPathExists: r = json_path_exists_op(left, right, cancel); break;
    default: return fail(SqlError::unsupported("binary operator"));
  }
  if (r && flag_set(cancel)) return fail(SqlError::interrupted());
  return r;
}

Result<Value, SqlError> sql_vector_distance(const Value& left, const Value& right, int metric) {
  if (left.is_null() || right.is_null()) return Value::null();
  if (!left.is(K::Vector) || !right.is(K::Vector)) {
    return fail(SqlError::type_mismatch("VECTOR", left.data_type().display() + " vs " + right.data_type().display()));
  }
  const auto a = left.as_vector();
  const auto b = right.as_vector();
  if (a.size() != b.size()) {
    return fail(SqlError::invalid_value("vector dimension mismatch: " + std::to_string(a.size()) + " vs " +
                                        std::to_string(b.size())));
  }
  // Element order and double sums, so every platform gives the same bits.
  double s0 = 0.0, s1 = 0.0, s2 = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    if (metric == 0) {
      const double d = x - y;
      s0 += d * d;
    } else {
      s0 += x * y;
      if (metric == 2) {
        s1 += x * x;
        s2 += y * y;
      }
    }
  }
  if (metric == 0) return Value::real(std::sqrt(s0));
  if (metric == 1) return Value::real(-s0);
  const double denom = std::sqrt(s1) * std::sqrt(s2);
  if (denom == 0.0) return Value::null();
  return Value::real(1.0 - s0 / denom);
}

}  // namespace dz::sql
