// SET TIME ZONE values: zone names are kept as written; numeric hour offsets
// and INTERVALs become whole seconds, computed exactly in decimal, and are
// range-checked at once.
#include <charconv>
#include <string>

#include "sql/parser/convert/convert_internal.hpp"
#include "sql/parser/convert/services.hpp"

namespace dz::sql::conv {
namespace {

bool all_digits(std::string_view s) {
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// `digits` times 3600, as a decimal digit string.
std::string times_3600(std::string_view digits) {
  std::string out(digits.size() + 4, '0');
  uint32_t carry = 0;
  size_t k = out.size();
  for (size_t i = digits.size(); i-- > 0;) {
    uint32_t v = static_cast<uint32_t>(digits[i] - '0') * 3600 + carry;
    out[--k] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry) {
    out[--k] = static_cast<char>('0' + carry % 10);
    carry /= 10;
  }
  size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? std::string() : out.substr(first);
}

R<TimeZoneSetting> offset_setting(int32_t seconds) {
  DZ_CHECK(convert_services().check_fixed_offset(seconds));
  TimeZoneSetting z;
  z.kind = TimeZoneSetting::Kind::OffsetSeconds;
  z.seconds = seconds;
  return z;
}

TimeZoneSetting named(std::string name) {
  TimeZoneSetting z;
  z.kind = TimeZoneSetting::Kind::Named;
  z.name = std::move(name);
  return z;
}

}  // namespace

R<TimeZoneSetting> parse_numeric_offset(std::string_view text) {
  auto invalid = [&] { return fail(SqlError::invalid_timezone(std::string(text) + ": invalid numeric offset")); };
  auto out_of_range = [&] {
    return fail(SqlError::invalid_timezone(std::string(text) + ": numeric offset is out of range"));
  };
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int64_t exponent = 0;
  size_t e = t.find_first_of("eE");
  std::string_view mantissa = t.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view ex = t.substr(e + 1);
    std::string_view digits = ex;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !all_digits(digits)) return invalid();
    std::string_view parse_from = (!ex.empty() && ex.front() == '+') ? ex.substr(1) : ex;
    auto r = std::from_chars(parse_from.data(), parse_from.data() + parse_from.size(), exponent);
    if (r.ec != std::errc() || r.ptr != parse_from.data() + parse_from.size()) return invalid();
  }
  size_t dot = mantissa.find('.');
  std::string_view int_digits = mantissa.substr(0, dot);
  std::string_view frac_digits = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  if ((int_digits.empty() && frac_digits.empty()) || !all_digits(int_digits) || !all_digits(frac_digits))
    return invalid();
  std::string d = std::string(int_digits) + std::string(frac_digits);
  size_t nz = d.find_first_not_of('0');
  if (nz == std::string::npos) {
    TimeZoneSetting z;
    z.kind = TimeZoneSetting::Kind::OffsetSeconds;
    return z;
  }
  d.erase(0, nz);
  int64_t scale = 0;
  if (__builtin_sub_overflow(static_cast<int64_t>(frac_digits.size()), exponent, &scale)) return out_of_range();
  std::string p = times_3600(d);
  int64_t m = static_cast<int64_t>(p.size());
  std::string kept;
  if (scale > 0) {
    if (m > scale) kept = p.substr(0, static_cast<size_t>(m - scale));
  } else {
    if (static_cast<__int128>(m) - scale > 10) return out_of_range();
    kept = p + std::string(static_cast<size_t>(-scale), '0');
  }
  int64_t value = 0;
  if (!kept.empty()) {
    auto r = std::from_chars(kept.data(), kept.data() + kept.size(), value);
    if (r.ec != std::errc()) return out_of_range();
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return out_of_range();
  return offset_setting(static_cast<int32_t>(value));
}

R<TimeZoneSetting> convert_time_zone_value(Conv&, const Node* v) {
  switch (v->kind) {
    case NodeKind::Ident: {
      if (iequals_ascii(v->text, "DEFAULT")) return TimeZoneSetting{TimeZoneSetting::Kind::Default, {}, 0};
      if (iequals_ascii(v->text, "LOCAL")) return TimeZoneSetting{TimeZoneSetting::Kind::Local, {}, 0};
      return named(v->text);
    }
    case NodeKind::String:
      return named(v->str_kind() == parser::StrKind::Plain ? v->text : sql_text(v));
    case NodeKind::Bool: case NodeKind::Null: case NodeKind::Placeholder:
      return named(sql_text(v));
    case NodeKind::Number:
      return parse_numeric_offset(v->text);
    case NodeKind::Unary: {
      const Node* operand = v->kid(0);
      if (operand->kind != NodeKind::Number)
        return fail(SqlError::parse("SET TIME ZONE expects a numeric offset after " + v->text + ", got: " +
                                    sql_text(operand)));
      if (v->text == "+") return parse_numeric_offset(operand->text);
      if (v->text == "-") return parse_numeric_offset("-" + operand->text);
      return fail(SqlError::parse("SET TIME ZONE expects a signed numeric offset, got: " + sql_text(operand)));
    }
    case NodeKind::Interval: {
      Expr lit = DZ_TRY(convert_interval(v));
      const Interval& iv = lit.as<expr::Literal>()->value.as_interval();
      if (iv.months != 0 || iv.days != 0)
        return fail(SqlError::invalid_timezone("time zone intervals cannot contain months or days"));
      if (iv.micros < -2147483648999999LL || iv.micros > 2147483647999999LL)
        return fail(SqlError::invalid_timezone("time zone interval is out of range"));
      return offset_setting(static_cast<int32_t>(iv.micros / 1000000));
    }
    default:
      return fail(SqlError::parse(
          "SET TIME ZONE expects DEFAULT, LOCAL, a string literal, or an identifier, got: " + sql_text(v)));
  }
}

}  // namespace dz::sql::conv
