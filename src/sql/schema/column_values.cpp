#include "sql/schema/column_values.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>

#include "sql/json/json_convert.hpp"

namespace dz::sql {

namespace {

constexpr int64_t kMicrosPerDay = 86'400'000'000;
constexpr int64_t kTimestampInfinity = INT64_MAX;
constexpr int64_t kTimestampNegInfinity = INT64_MIN;
constexpr int32_t kDateInfinity = INT32_MAX;
constexpr int32_t kDateNegInfinity = INT32_MIN;

// A double holds n exactly when n's significant bits (trailing zeros
// removed) number at most 53.
bool integer_fits_double(int64_t n) {
  if (n == 0) return true;
  uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  u >>= std::countr_zero(u);
  return std::bit_width(u) <= 53;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the canonical decimal form of a signed 64-bit integer: what the
// number prints back as must be the text itself.
std::optional<int64_t> canonical_integer(std::string_view s) {
  size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) i = 1;
  if (i == s.size()) return std::nullopt;
  if (s[i] == '0' && s.size() - i > 1) return std::nullopt;
  uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    if (magnitude == 0 || magnitude > uint64_t{1} << 63) return std::nullopt;  // "-0" is not canonical
    return static_cast<int64_t>(uint64_t{0} - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// A decimal floating-point text: optional sign, digits with an optional
// fraction (either side may be empty, not both), optional exponent. The
// spellings of infinity and NaN are refused along with non-finite results.
std::optional<double> decimal_real(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::string copy(s);
  const double d = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

std::optional<Value> convert_value_to_type(Value v, const DataType& target) {
  if (v.is_null()) return Value();
  if (v.data_type() == target) return v;
  const ValueKind to = target.kind();
  switch (v.kind()) {
    case ValueKind::Integer: {
      const int64_t n = v.as_integer();
      if (to == ValueKind::Real && integer_fits_double(n)) return Value::real(static_cast<double>(n));
      if (to == ValueKind::Boolean && (n == 0 || n == 1)) return Value::boolean(n == 1);
      return std::nullopt;
    }
    case ValueKind::Real: {
      const double x = v.as_real();
      if (to != ValueKind::Integer || !std::isfinite(x) || std::trunc(x) != x) return std::nullopt;
      if (x < -9223372036854775808.0 || x >= 9223372036854775808.0) return std::nullopt;
      return Value::integer(static_cast<int64_t>(x));
    }
    case ValueKind::Text:
      switch (to) {
        case ValueKind::Integer: {
          auto n = canonical_integer(v.as_text());
          if (!n) return std::nullopt;
          return Value::integer(*n);
        }
        case ValueKind::Real: {
          auto d = decimal_real(v.as_text());
          if (!d) return std::nullopt;
          return Value::real(*d);
        }
        case ValueKind::Time:
        case ValueKind::Date:
        case ValueKind::Timestamp:
        case ValueKind::Interval:
        case ValueKind::Json:
        case ValueKind::Jsonb: return std::move(v).coerce_to(target);
        default: return std::nullopt;
      }
    case ValueKind::Boolean:
      if (to == ValueKind::Integer) return Value::integer(v.as_bool() ? 1 : 0);
      return std::nullopt;
    case ValueKind::Date:
      if (to == ValueKind::Timestamp) return std::move(v).coerce_to(target);
      return std::nullopt;
    case ValueKind::Timestamp: {
      if (to != ValueKind::Date) return std::nullopt;
      const int64_t t = v.as_timestamp();
      if (t == kTimestampInfinity) return Value::date(kDateInfinity);
      if (t == kTimestampNegInfinity) return Value::date(kDateNegInfinity);
      if (t % kMicrosPerDay != 0) return std::nullopt;
      return Value::date(static_cast<int32_t>(t / kMicrosPerDay));
    }
    case ValueKind::Json:
      if (to == ValueKind::Text || to == ValueKind::Jsonb) return std::move(v).coerce_to(target);
      return std::nullopt;
    case ValueKind::Jsonb:
      if (to == ValueKind::Text || to == ValueKind::Json) return std::move(v).coerce_to(target);
      return std::nullopt;
    default: return std::nullopt;
  }
}

Result<Value, SqlError> coerce_to_column_type(Value v, const DataType& type, bool strict) {
  const DataType own = v.data_type();
  if (type.is(ValueKind::Jsonb) && (v.is(ValueKind::Text) || v.is(ValueKind::Json))) {
    std::optional<Value> jsonb = DZ_TRY(text_to_jsonb(v.as_text()));
    if (!jsonb) return fail(SqlError::type_mismatch(type.display(), own.display()));
    return std::move(*jsonb);
  }
  std::optional<Value> converted = strict ? convert_value_to_type(std::move(v), type) : std::move(v).coerce_to(type);
  if (!converted) return fail(SqlError::type_mismatch(type.display(), own.display()));
  return std::move(*converted);
}

}  // namespace dz::sql
