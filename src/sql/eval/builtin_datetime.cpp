// The date/time built-ins: current values, DATE/TIME/DATETIME, JULIANDAY,
// UNIXEPOCH, TIMEDIFF, AGE, DATE_BIN, the MAKE functions, AT_TIMEZONE,
// DATE_TRUNC, EXTRACT, STRFTIME and the JUSTIFY functions.
#include <cmath>

#include "datetime/civil.hpp"
#include "sql/datetime/extract.hpp"
#include "sql/datetime/functions.hpp"
#include "sql/datetime/limits.hpp"
#include "sql/datetime/literals.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/functions.hpp"
#include "sql/json/path_arg.hpp"

namespace dz::sql {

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

SqlError mismatch(std::string expected, const Value& v) {
  return SqlError::type_mismatch(std::move(expected), v.data_type().display());
}

bool any_null(std::span<const Value> a) {
  return std::any_of(a.begin(), a.end(), [](const Value& v) { return v.is_null(); });
}

// Whether the first argument node is a TEXT literal that reads "now": only
// then do DATE, TIME and DATETIME read the clock, so the volatility scan and
// the evaluator agree.
bool first_arg_reads_now(std::span<const Expr> exprs) {
  if (exprs.empty()) return false;
  const auto* lit = exprs[0].as<expr::Literal>();
  if (lit == nullptr || !lit->value.is(K::Text)) return false;
  return ieq(trim_unicode_whitespace(lit->value.as_text()), "now");
}

Result<int64_t, SqlError> read_timestamp_arg(const Value& v) {
  if (v.is(K::Timestamp)) return v.as_timestamp();
  if (v.is(K::Date)) return date_to_timestamp(v.as_date());
  return fail(mismatch("TIMESTAMP or DATE", v));
}

Result<int64_t, SqlError> read_finite_timestamp_arg(const Value& v, std::string_view label) {
  const int64_t t = DZ_TRY(read_timestamp_arg(v));
  if (dt::is_infinite_timestamp(t)) {
    return fail(SqlError::invalid_value(std::string(label) + " is not defined for infinite timestamps"));
  }
  return t;
}

Result<int64_t, SqlError> read_integer_arg(const Value& v, std::string_view label) {
  if (!v.is(K::Integer)) return fail(mismatch("INTEGER (" + std::string(label) + ")", v));
  return v.as_integer();
}

// Nothing, or a precision 0..6.
Result<std::optional<uint64_t>, SqlError> check_time_precision_args(std::string_view name, std::span<const Value> a) {
  if (a.empty()) return std::optional<uint64_t>();
  if (a.size() > 1) {
    return fail(SqlError::invalid_value(std::string(name) + " requires zero or one argument, got " +
                                        std::to_string(a.size())));
  }
  if (!a[0].is(K::Integer)) return fail(mismatch("INTEGER precision", a[0]));
  const int64_t p = a[0].as_integer();
  if (static_cast<uint64_t>(p) > 6) {
    return fail(SqlError::invalid_value(std::string(name) + " precision " + std::to_string(p) +
                                        " must be between 0 and 6"));
  }
  return std::optional<uint64_t>(static_cast<uint64_t>(p));
}

Result<Value, SqlError> with_precision(std::string_view name, std::span<const Value> a, int64_t micros, bool time) {
  const std::optional<uint64_t> p = DZ_TRY(check_time_precision_args(name, a));
  if (p) micros = DZ_TRY(round_to_precision(micros, *p));
  return time ? Value::time(micros) : Value::timestamp(micros);
}

Result<Value, SqlError> seconds_to_timestamp(int64_t seconds) {
  auto r = dt::checked_mul(seconds, dt::kMicrosPerSecond);
  if (!r) return fail(SqlError::invalid_value("timestamp out of range"));
  return Value::timestamp(*r);
}

Result<Value, SqlError> date_fn(const Value& x, bool now) {
  switch (x.kind()) {
    case K::Integer: {
      const Value ts = DZ_TRY(seconds_to_timestamp(x.as_integer()));
      return Value::date(static_cast<int32_t>(datetime::floor_div(ts.as_timestamp(), dt::kMicrosPerDay)));
    }
    case K::Text:
      if (now) return Value::date(DZ_TRY(current_local_date()));
      return Value::date(DZ_TRY(parse_date_literal(x.as_text())));
    case K::Date: return x;
    case K::Timestamp: {
      const int64_t t = x.as_timestamp();
      if (t == dt::kTimestampPosInfinity) return Value::date(dt::kDatePosInfinity);
      if (t == dt::kTimestampNegInfinity) return Value::date(dt::kDateNegInfinity);
      return Value::date(static_cast<int32_t>(datetime::floor_div(t, dt::kMicrosPerDay)));
    }
    default: return fail(mismatch("TIMESTAMP, DATE, TEXT, or INTEGER", x));
  }
}

Result<Value, SqlError> datetime_fn(const Value& x, bool now) {
  switch (x.kind()) {
    case K::Integer: return seconds_to_timestamp(x.as_integer());
    case K::Text:
      if (now) return Value::timestamp(DZ_TRY(current_local_timestamp()));
      return Value::timestamp(DZ_TRY(parse_timestamp_literal(x.as_text())));
    case K::Date: return Value::timestamp(DZ_TRY(date_to_timestamp(x.as_date())));
    case K::Timestamp: return x;
    default: return fail(mismatch("TIMESTAMP, DATE, TEXT, or INTEGER", x));
  }
}

Result<Value, SqlError> time_fn(const Value& x, bool now) {
  switch (x.kind()) {
    case K::Text:
      if (now) return Value::time(DZ_TRY(current_local_time()));
      return Value::time(DZ_TRY(parse_time_literal(x.as_text())));
    case K::Timestamp: {
      const int64_t t = x.as_timestamp();
      if (dt::is_infinite_timestamp(t)) return Value::null();
      return Value::time(datetime::floor_mod(t, dt::kMicrosPerDay));
    }
    case K::Time: return x;
    default: return fail(mismatch("TIMESTAMP, TIME, or TEXT", x));
  }
}

Result<Value, SqlError> date_bin(std::span<const Value> a) {
  if (!a[0].is(K::Interval)) return fail(mismatch("INTERVAL stride", a[0]));
  const Interval& iv = a[0].as_interval();
  if (iv.months != 0) return fail(SqlError::unsupported("DATE_BIN stride cannot contain months or years"));
  const __int128 stride = static_cast<__int128>(iv.days) * dt::kMicrosPerDay + iv.micros;
  if (stride <= 0) return fail(SqlError::invalid_value("DATE_BIN stride must be positive"));
  if (!a[1].is(K::Timestamp) || !a[2].is(K::Timestamp)) {
    return fail(SqlError::type_mismatch("TIMESTAMP, TIMESTAMP",
                                        a[1].data_type().display() + ", " + a[2].data_type().display()));
  }
  const int64_t source = a[1].as_timestamp(), origin = a[2].as_timestamp();
  if (dt::is_infinite_timestamp(source)) return a[1];
  if (dt::is_infinite_timestamp(origin)) return fail(SqlError::invalid_value("DATE_BIN origin must be finite"));
  __int128 rem = (static_cast<__int128>(source) - origin) % stride;
  if (rem < 0) rem += stride;
  const __int128 r = source - rem;
  if (r <= INT64_MIN || r >= INT64_MAX) return fail(SqlError::invalid_value("DATE_BIN result is out of timestamp range"));
  return Value::timestamp(static_cast<int64_t>(r));
}

Result<Value, SqlError> make_interval(std::span<const Value> a) {
  struct Part {
    int field;  // 0 months, 1 days, 2 micros
    int64_t mul;
  };
  static constexpr Part kParts[7] = {{0, 12}, {0, 1}, {1, 7}, {1, 1}, {2, 3'600'000'000}, {2, 60'000'000},
                                     {2, 1'000'000}};
  int64_t sums[3] = {0, 0, 0};
  for (size_t i = 0; i < a.size(); ++i) {
    const Value& v = a[i];
    if (v.is_null()) continue;
    std::optional<int64_t> product;
    if (v.is(K::Integer)) {
      product = dt::checked_mul(v.as_integer(), kParts[i].mul);
    } else if (v.is(K::Real)) {
      if (i == 6) {
        const double r = std::nearbyint(v.as_real() * 1e6);
        if (!std::isnan(r) && dt::fits_i64(r)) product = static_cast<int64_t>(r);
      } else {
        const double t = std::trunc(v.as_real());
        if (!std::isnan(t) && dt::fits_i64(t)) product = dt::checked_mul(static_cast<int64_t>(t), kParts[i].mul);
      }
    } else {
      return fail(mismatch("numeric", v));
    }
    if (!product) return fail(SqlError::invalid_value("interval out of range"));
    auto sum = dt::checked_add(sums[kParts[i].field], *product);
    if (!sum) return fail(SqlError::invalid_value("interval out of range"));
    sums[kParts[i].field] = *sum;
  }
  auto m = dt::to_i32(sums[0]);
  auto d = dt::to_i32(sums[1]);
  if (!m || !d) return fail(SqlError::invalid_value("interval out of range"));
  return Value::interval(*m, *d, sums[2]);
}

}  // namespace

Result<Value, SqlError> eval_datetime_builtin(Fn fn, const BuiltinCall& call) {
  const auto a = call.args;
  const std::string_view name = call.name;
  const size_t n = a.size();
  switch (fn) {
    case Fn::NOW:
    case Fn::CURRENT_DATE:
    case Fn::STATEMENT_TIMESTAMP:
    case Fn::TRANSACTION_TIMESTAMP:
    case Fn::CLOCK_TIMESTAMP:
      DZ_CHECK(check_arg_count(name, n, 0));
      if (fn == Fn::CURRENT_DATE) return Value::date(DZ_TRY(current_local_date()));
      if (fn == Fn::CLOCK_TIMESTAMP) return Value::timestamp(wall_clock_micros());
      if (fn == Fn::STATEMENT_TIMESTAMP) {
        const auto slot = statement_timestamp_slot();
        return Value::timestamp(slot ? *slot : wall_clock_micros());
      }
      return Value::timestamp(statement_clock_now());
    case Fn::CURRENT_TIMESTAMP: return with_precision(name, a, statement_clock_now(), false);
    case Fn::LOCALTIMESTAMP: {
      const std::optional<uint64_t> p = DZ_TRY(check_time_precision_args(name, a));
      int64_t t = DZ_TRY(current_local_timestamp());
      if (p) t = DZ_TRY(round_to_precision(t, *p));
      return Value::timestamp(t);
    }
    case Fn::CURRENT_TIME:
    case Fn::LOCALTIME: {
      const std::optional<uint64_t> p = DZ_TRY(check_time_precision_args(name, a));
      int64_t t = DZ_TRY(current_local_time());
      if (p) t = DZ_TRY(round_to_precision(t, *p));
      return Value::time(t);
    }
    case Fn::DATE:
    case Fn::TIME:
    case Fn::DATETIME: {
      if (n == 0) {
        if (fn == Fn::DATE) return Value::date(DZ_TRY(current_local_date()));
        if (fn == Fn::TIME) return Value::time(DZ_TRY(current_local_time()));
        return Value::timestamp(DZ_TRY(current_local_timestamp()));
      }
      if (a[0].is_null()) return Value::null();
      const bool now = first_arg_reads_now(call.arg_exprs);
      if (fn == Fn::DATE) return date_fn(a[0], now);
      if (fn == Fn::TIME) return time_fn(a[0], now);
      return datetime_fn(a[0], now);
    }
    case Fn::JULIANDAY:
    case Fn::UNIXEPOCH: {
      if (n < 1) return fail(SqlError::invalid_value(std::string(name) + " requires at least 1 argument"));
      if (a[0].is_null()) return Value::null();
      const int64_t t = DZ_TRY(read_finite_timestamp_arg(a[0], fn == Fn::JULIANDAY ? "JULIANDAY" : "UNIXEPOCH"));
      if (fn == Fn::JULIANDAY) {
        const int64_t days = datetime::floor_div(t, dt::kMicrosPerDay);
        const int64_t rest = t - days * dt::kMicrosPerDay;
        return Value::real((static_cast<double>(days) + 2440587.5) +
                           static_cast<double>(rest) / static_cast<double>(dt::kMicrosPerDay));
      }
      if (n >= 2 && a[1].is(K::Text) && (ieq(a[1].as_text(), "subsec") || ieq(a[1].as_text(), "subsecond"))) {
        return Value::real(static_cast<double>(t) / 1e6);
      }
      return Value::integer(t / dt::kMicrosPerSecond);
    }
    case Fn::STRFTIME:
      if (n < 2) return fail(SqlError::invalid_value("STRFTIME requires format + value"));
      if (a[0].is_null() || a[1].is_null()) return Value::null();
      if (!a[0].is(K::Text)) return fail(mismatch("TEXT format", a[0]));
      return strftime_value(text_value_to_string(a[0]), a[1]);
    case Fn::TIMEDIFF: {
      DZ_CHECK(check_arg_count(name, n, 2));
      if (any_null(a)) return Value::null();
      const int64_t x = DZ_TRY(read_timestamp_arg(a[0]));
      const int64_t y = DZ_TRY(read_timestamp_arg(a[1]));
      return Value::text(DZ_TRY(timediff_text(x, y)));
    }
    case Fn::AT_TIMEZONE: {
      DZ_CHECK(check_arg_count(name, n, 2));
      if (any_null(a)) return Value::null();
      const int64_t t = DZ_TRY(read_timestamp_arg(a[0]));
      if (!a[1].is(K::Text)) return fail(mismatch("TEXT time zone", a[1]));
      const std::string zone = text_value_to_string(a[1]);
      const std::string upper = str_to_ascii_uppercase(zone);
      if (upper.starts_with("UTC+") || upper.starts_with("UTC-")) {
        return fail(SqlError::invalid_timezone("'" + zone +
                                               "' is ambiguous \xE2\x80\x94 use ISO-8601 offset like '+05:00' or "
                                               "named zone like 'Etc/GMT-5'"));
      }
      return Value::text(DZ_TRY(format_timestamp_in_zone(t, zone)));
    }
    case Fn::AGE: {
      if (n != 1) DZ_CHECK(check_arg_count(name, n, 2));
      if (any_null(a)) return Value::null();
      if (n == 1) {
        const int64_t x = DZ_TRY(read_timestamp_arg(a[0]));
        const int64_t today = DZ_TRY(date_to_timestamp(DZ_TRY(current_local_date())));
        return Value::interval(DZ_TRY(timestamp_age(today, x)));
      }
      const int64_t x = DZ_TRY(read_timestamp_arg(a[0]));
      const int64_t y = DZ_TRY(read_timestamp_arg(a[1]));
      return Value::interval(DZ_TRY(timestamp_age(x, y)));
    }
    case Fn::DATE_BIN:
      DZ_CHECK(check_arg_count(name, n, 3));
      if (any_null(a)) return Value::null();
      return date_bin(a);
    case Fn::MAKE_DATE: {
      DZ_CHECK(check_arg_count(name, n, 3));
      if (any_null(a)) return Value::null();
      const int64_t y = DZ_TRY(read_integer_arg(a[0], "MAKE_DATE year"));
      const int64_t m = DZ_TRY(read_integer_arg(a[1], "MAKE_DATE month"));
      const int64_t d = DZ_TRY(read_integer_arg(a[2], "MAKE_DATE day"));
      return Value::date(DZ_TRY(build_date("make_date", y, m, d)));
    }
    case Fn::MAKE_TIME: {
      DZ_CHECK(check_arg_count(name, n, 3));
      if (any_null(a)) return Value::null();
      const int64_t h = DZ_TRY(read_integer_arg(a[0], "MAKE_TIME hour"));
      const int64_t m = DZ_TRY(read_integer_arg(a[1], "MAKE_TIME minute"));
      return Value::time(DZ_TRY(build_time("make_time", h, m, a[2])));
    }
    case Fn::MAKE_TIMESTAMP: {
      DZ_CHECK(check_arg_count(name, n, 6));
      if (any_null(a)) return Value::null();
      const int64_t y = DZ_TRY(read_integer_arg(a[0], "MAKE_TIMESTAMP year"));
      const int64_t mo = DZ_TRY(read_integer_arg(a[1], "MAKE_TIMESTAMP month"));
      const int64_t d = DZ_TRY(read_integer_arg(a[2], "MAKE_TIMESTAMP day"));
      const int32_t date = DZ_TRY(build_date("make_timestamp", y, mo, d));
      const int64_t h = DZ_TRY(read_integer_arg(a[3], "MAKE_TIMESTAMP hour"));
      const int64_t mi = DZ_TRY(read_integer_arg(a[4], "MAKE_TIMESTAMP min"));
      const int64_t time = DZ_TRY(build_time("make_timestamp", h, mi, a[5]));
      return Value::timestamp(DZ_TRY(combine_date_time(date, time)));
    }
    case Fn::MAKE_INTERVAL:
      if (n > 7) return fail(SqlError::invalid_value("MAKE_INTERVAL accepts at most 7 arguments"));
      return make_interval(a);
    case Fn::ISFINITE:
      DZ_CHECK(check_arg_count(name, n, 1));
      if (a[0].is_null()) return Value::null();
      if (a[0].is(K::Timestamp)) return Value::boolean(!dt::is_infinite_timestamp(a[0].as_timestamp()));
      if (a[0].is(K::Date)) return Value::boolean(!dt::is_infinite_date(a[0].as_date()));
      return Value::boolean(true);
    case Fn::DATE_TRUNC: {
      if (n < 2 || n > 3) return fail(SqlError::invalid_value("DATE_TRUNC requires 2 or 3 arguments"));
      if (a[0].is_null() || a[1].is_null()) return Value::null();
      if (!a[0].is(K::Text)) return fail(mismatch("TEXT unit name", a[0]));
      const std::string unit = text_value_to_string(a[0]);
      if (n == 3 && a[2].is(K::Text) && !ieq(a[2].as_text(), "utc") && a[1].is(K::Timestamp)) {
        return date_trunc_in_zone(unit, a[1].as_timestamp(), text_value_to_string(a[2]));
      }
      return date_trunc_value(unit, a[1]);
    }
    case Fn::EXTRACT:
    case Fn::DATE_PART:
    case Fn::DATEPART:
      DZ_CHECK(check_arg_count(name, n, 2));
      if (any_null(a)) return Value::null();
      if (!a[0].is(K::Text)) return fail(mismatch("TEXT field name", a[0]));
      return extract_field(text_value_to_string(a[0]), a[1]);
    case Fn::JUSTIFY_DAYS:
    case Fn::JUSTIFY_HOURS:
    case Fn::JUSTIFY_INTERVAL: {
      DZ_CHECK(check_arg_count(name, n, 1));
      if (a[0].is_null()) return Value::null();
      if (!a[0].is(K::Interval)) return fail(mismatch("INTERVAL", a[0]));
      const Interval& iv = a[0].as_interval();
      if (fn == Fn::JUSTIFY_DAYS) return Value::interval(DZ_TRY(justify_days(iv)));
      if (fn == Fn::JUSTIFY_HOURS) return Value::interval(DZ_TRY(justify_hours(iv)));
      return Value::interval(DZ_TRY(justify_interval(iv)));
    }
    default: break;
  }
  return fail(SqlError::unsupported("scalar function: " + std::string(name)));
}

}  // namespace dz::sql
