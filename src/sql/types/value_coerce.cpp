#include <cmath>
#include <limits>

#include "sql/types/conversion_hooks.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

namespace {

ValueConversionHooks g_hooks;

constexpr int64_t kMicrosPerDay = 86'400'000'000;
constexpr int64_t kMaxTimeMicros = kMicrosPerDay;
constexpr int32_t kDateInfinity = std::numeric_limits<int32_t>::max();
constexpr int32_t kDateNegInfinity = std::numeric_limits<int32_t>::min();
constexpr int64_t kTimestampInfinity = std::numeric_limits<int64_t>::max();
constexpr int64_t kTimestampNegInfinity = std::numeric_limits<int64_t>::min();

// A parser's error is not passed on: the caller reports its own.
template <class Fn, class... Args>
std::optional<Value> via(Fn fn, Args&&... args) {
  if (fn == nullptr) return std::nullopt;
  auto r = fn(std::forward<Args>(args)...);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<Value> text_form(const Value& v) {
  if (g_hooks.format_text == nullptr) return std::nullopt;
  auto r = g_hooks.format_text(v);
  if (!r) return std::nullopt;
  return Value::text(*r);
}

int64_t real_to_integer(double x) {
  if (std::isnan(x)) return 0;
  // 9223372036854774784.0 is the largest double below 2^63.
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);  // truncates toward zero
}

std::optional<Value> from_integer(int64_t n, const DataType& target) {
  switch (target.kind()) {
    case ValueKind::Real: return Value::real(static_cast<double>(n));
    case ValueKind::Boolean: return Value::boolean(n != 0);
    case ValueKind::Time:
      if (n < 0 || n > kMaxTimeMicros) return std::nullopt;
      return Value::time(n);
    case ValueKind::Date:
      if (n <= kDateNegInfinity || n >= kDateInfinity) return std::nullopt;
      return Value::date(static_cast<int32_t>(n));
    case ValueKind::Timestamp: {
      int64_t micros;
      if (__builtin_mul_overflow(n, int64_t{1'000'000}, &micros)) return std::nullopt;
      return Value::timestamp(micros);
    }
    case ValueKind::Interval:
      if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return std::nullopt;
      return Value::interval(0, static_cast<int32_t>(n), 0);
    default: return std::nullopt;
  }
}

}  // namespace

void install_value_conversion_hooks(const ValueConversionHooks& hooks) {
  auto take = [](auto& dst, auto src) {
    if (src != nullptr) dst = src;
  };
  take(g_hooks.format_text, hooks.format_text);
  take(g_hooks.parse_time_literal, hooks.parse_time_literal);
  take(g_hooks.parse_date_literal, hooks.parse_date_literal);
  take(g_hooks.parse_timestamp_literal, hooks.parse_timestamp_literal);
  take(g_hooks.parse_interval_literal, hooks.parse_interval_literal);
  take(g_hooks.parse_json_literal, hooks.parse_json_literal);
  take(g_hooks.parse_jsonb_literal, hooks.parse_jsonb_literal);
  take(g_hooks.jsonb_to_text, hooks.jsonb_to_text);
  take(g_hooks.date_to_timestamp, hooks.date_to_timestamp);
}

const ValueConversionHooks& value_conversion_hooks() { return g_hooks; }

std::optional<Value> Value::coerce_to(const DataType& target) && {
  if (target.is(ValueKind::Null) || is_null()) return Value();
  if (data_type() == target) return std::move(*this);
  const ValueKind to = target.kind();
  switch (kind_) {
    case ValueKind::Integer: return from_integer(p_.i, target);
    case ValueKind::Real:
      if (to == ValueKind::Integer) return Value::integer(real_to_integer(p_.r));
      return std::nullopt;
    case ValueKind::Text:
      switch (to) {
        case ValueKind::Time: return via(g_hooks.parse_time_literal, as_text());
        case ValueKind::Date: return via(g_hooks.parse_date_literal, as_text());
        case ValueKind::Timestamp: return via(g_hooks.parse_timestamp_literal, as_text());
        case ValueKind::Interval: return via(g_hooks.parse_interval_literal, as_text());
        case ValueKind::Json: return via(g_hooks.parse_json_literal, as_text());
        case ValueKind::Jsonb: return via(g_hooks.parse_jsonb_literal, as_text());
        default: return std::nullopt;
      }
    case ValueKind::Boolean:
      if (to == ValueKind::Integer) return Value::integer(p_.b ? 1 : 0);
      return std::nullopt;
    case ValueKind::Time:
      if (to == ValueKind::Integer) return Value::integer(p_.i);
      if (to == ValueKind::Text) return text_form(*this);
      return std::nullopt;
    case ValueKind::Date:
      switch (to) {
        case ValueKind::Integer:
          if (p_.d == kDateInfinity || p_.d == kDateNegInfinity) return std::nullopt;
          return Value::integer(p_.d);
        case ValueKind::Timestamp: {
          if (g_hooks.date_to_timestamp == nullptr) return std::nullopt;
          auto r = g_hooks.date_to_timestamp(p_.d);
          if (!r) return std::nullopt;
          return Value::timestamp(*r);
        }
        case ValueKind::Text: return text_form(*this);
        default: return std::nullopt;
      }
    case ValueKind::Timestamp:
      switch (to) {
        case ValueKind::Integer:
          if (p_.i == kTimestampInfinity || p_.i == kTimestampNegInfinity) return std::nullopt;
          return Value::integer(p_.i / 1'000'000);
        case ValueKind::Date: {
          if (p_.i == kTimestampInfinity) return Value::date(kDateInfinity);
          if (p_.i == kTimestampNegInfinity) return Value::date(kDateNegInfinity);
          int64_t q = p_.i / kMicrosPerDay;
          if (p_.i % kMicrosPerDay < 0) --q;  // toward minus infinity: days before 1970
          return Value::date(static_cast<int32_t>(q));
        }
        case ValueKind::Text: return text_form(*this);
        default: return std::nullopt;
      }
    case ValueKind::Interval:
      if (to == ValueKind::Text) return text_form(*this);
      return std::nullopt;
    case ValueKind::Json:
      if (to == ValueKind::Text) return Value::text(as_text());
      if (to == ValueKind::Jsonb) return via(g_hooks.parse_jsonb_literal, as_text());
      return std::nullopt;
    case ValueKind::Jsonb:
      if (to == ValueKind::Text || to == ValueKind::Json) {
        if (g_hooks.jsonb_to_text == nullptr) return std::nullopt;
        auto r = g_hooks.jsonb_to_text(as_bytes());
        if (!r) return std::nullopt;
        return to == ValueKind::Text ? Value::text(*r) : Value::json(*r);
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace dz::sql
