#include "sql/datetime/extract.hpp"

#include <limits>
#include <string>

#include "datetime/civil.hpp"
#include "sql/datetime/arith.hpp"
#include "sql/datetime/limits.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/json/path_arg.hpp"

namespace dz::sql {

using datetime::civil_from_days;
using datetime::days_from_civil;
using datetime::floor_div;
using datetime::floor_mod;

namespace {

std::string normalise(std::string_view text) {
  std::string r(trim_unicode_whitespace(text));
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return r;
}

// Fields of a time of day; nothing when the field is not a time field.
std::optional<Value> extract_time_field(std::string_view f, int64_t x) {
  const int64_t sec = x % dt::kMicrosPerMinute / dt::kMicrosPerSecond;
  const int64_t us = x % dt::kMicrosPerSecond;
  if (f == "hour") return Value::integer(x / dt::kMicrosPerHour);
  if (f == "minute") return Value::integer(x % dt::kMicrosPerHour / dt::kMicrosPerMinute);
  if (f == "second") {
    if (us != 0) return Value::real(static_cast<double>(sec) + static_cast<double>(us) / 1e6);
    return Value::integer(sec);
  }
  if (f == "milliseconds") return Value::real(static_cast<double>(sec) * 1000.0 + static_cast<double>(us) / 1e3);
  if (f == "microseconds") return Value::integer(sec * dt::kMicrosPerSecond + us);
  return std::nullopt;
}

// The ISO 8601 week-numbering year and week of a day number.
void iso_week(int64_t d, int64_t& iso_year, int64_t& week) {
  const int64_t isodow = floor_mod(d + 3, 7) + 1;  // 1970-01-01 was a Thursday
  const int64_t thursday = d - isodow + 4;
  iso_year = civil_from_days(thursday).year;
  const int64_t jan1 = days_from_civil(iso_year, 1, 1);
  week = (thursday - jan1) / 7 + 1;
}

int64_t adjust_bc(int64_t y) { return y > 0 ? y : y - 1; }

std::optional<Value> extract_date_field(std::string_view f, int64_t d) {
  const datetime::CivilDate c = civil_from_days(d);
  const int64_t y = c.year;
  if (f == "day") return Value::integer(c.day);
  if (f == "dow") return Value::integer(floor_mod(d + 4, 7));
  if (f == "isodow") return Value::integer(floor_mod(d + 3, 7) + 1);
  if (f == "doy") return Value::integer(d - days_from_civil(y, 1, 1) + 1);
  if (f == "week" || f == "isoyear") {
    int64_t iy = 0, w = 0;
    iso_week(d, iy, w);
    return Value::integer(f == "week" ? w : adjust_bc(iy));
  }
  if (f == "month") return Value::integer(c.month);
  if (f == "quarter") return Value::integer((c.month - 1) / 3 + 1);
  if (f == "year") return Value::integer(adjust_bc(y));
  if (f == "decade") return Value::integer(y >= 0 ? y / 10 : -((9 - y) / 10));
  if (f == "century") return Value::integer(y > 0 ? (y - 1) / 100 + 1 : -(-y / 100) - 1);
  if (f == "millennium") return Value::integer(y > 0 ? (y - 1) / 1000 + 1 : -(-y / 1000) - 1);
  if (f == "julian") return Value::integer(d + 2'440'588);
  return std::nullopt;
}

bool is_time_field(std::string_view f) {
  return f == "hour" || f == "minute" || f == "second" || f == "milliseconds" || f == "microseconds";
}

Value epoch_value(int64_t t) {
  if (t % dt::kMicrosPerSecond != 0) return Value::real(static_cast<double>(t) / 1e6);
  return Value::integer(t / dt::kMicrosPerSecond);
}

Result<Value, SqlError> extract_infinite(std::string_view f, std::string_view field_text, bool negative,
                                         const char* kind) {
  if (f == "year" || f == "isoyear" || f == "decade" || f == "century" || f == "millennium" || f == "julian" ||
      f == "epoch") {
    const double inf = std::numeric_limits<double>::infinity();
    return Value::real(negative ? -inf : inf);
  }
  if (f == "day" || f == "dow" || f == "isodow" || f == "doy" || f == "week" || f == "month" || f == "quarter" ||
      is_time_field(f)) {
    return Value::null();
  }
  return fail(SqlError::invalid_extract_field(std::string(field_text) + " from " + kind));
}

Result<Value, SqlError> extract_interval(std::string_view f, std::string_view field_text, const Interval& iv) {
  const int64_t m = iv.months, n = iv.days, u = iv.micros;
  if (f == "day") return Value::integer(n);
  if (f == "year") return Value::integer(m / 12);
  if (f == "month") return Value::integer(m % 12);
  if (f == "hour") return Value::integer(u / dt::kMicrosPerHour);
  if (f == "minute") return Value::integer(u % dt::kMicrosPerHour / dt::kMicrosPerMinute);
  if (f == "second") {
    const int64_t v = u % dt::kMicrosPerMinute;
    if (v % dt::kMicrosPerSecond != 0) {
      return Value::real(static_cast<double>(v / dt::kMicrosPerSecond) +
                         static_cast<double>(v % dt::kMicrosPerSecond) / 1e6);
    }
    return Value::integer(v / dt::kMicrosPerSecond);
  }
  if (f == "microseconds") return Value::integer(u % dt::kMicrosPerMinute);
  if (f == "epoch") {
    const double days = static_cast<double>(n) + static_cast<double>(m % 12) * 30.0 + static_cast<double>(m / 12) * 365.25;
    return Value::real(static_cast<double>(u) / 1e6 + days * 86400.0);
  }
  return fail(SqlError::invalid_extract_field(std::string(field_text) + " from INTERVAL"));
}

SqlError temporal_mismatch(const Value& v) { return SqlError::type_mismatch("temporal type", v.data_type().display()); }

}  // namespace

Result<Value, SqlError> extract_field(std::string_view field, const Value& v) {
  const std::string f = normalise(field);
  switch (v.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Time: {
      if (f == "epoch") return epoch_value(v.as_time());
      if (auto r = extract_time_field(f, v.as_time())) return *r;
      return fail(SqlError::invalid_extract_field(std::string(field) + " from TIME"));
    }
    case ValueKind::Date: {
      const int32_t d = v.as_date();
      if (dt::is_infinite_date(d)) return extract_infinite(f, field, d < 0, "DATE");
      if (is_time_field(f)) return Value::integer(0);
      if (f == "epoch") return Value::integer(static_cast<int64_t>(d) * 86400);
      if (auto r = extract_date_field(f, d)) return *r;
      return fail(SqlError::invalid_extract_field(std::string(field) + " from DATE"));
    }
    case ValueKind::Timestamp: {
      const int64_t t = v.as_timestamp();
      if (dt::is_infinite_timestamp(t)) return extract_infinite(f, field, t < 0, "TIMESTAMP");
      const int64_t d = floor_div(t, dt::kMicrosPerDay);
      const int64_t x = floor_mod(t, dt::kMicrosPerDay);
      if (auto r = extract_time_field(f, x)) return *r;
      if (f == "epoch") return epoch_value(t);
      if (f == "julian" && x != 0) {
        return Value::real(static_cast<double>(d + 2'440'588) + static_cast<double>(x) / static_cast<double>(dt::kMicrosPerDay));
      }
      if (auto r = extract_date_field(f, d)) return *r;
      return fail(SqlError::invalid_extract_field(std::string(field) + " from TIMESTAMP"));
    }
    case ValueKind::Interval: return extract_interval(f, field, v.as_interval());
    default: return fail(temporal_mismatch(v));
  }
}

Result<int32_t, SqlError> date_trunc_date(std::string_view u, int32_t days) {
  if (dt::is_infinite_date(days)) return days;
  if (u == "day" || is_time_field(u)) return days;
  if (u == "week") return date_add_days(days, -(floor_mod(static_cast<int64_t>(days) + 3, 7)));
  const datetime::CivilDate c = civil_from_days(days);
  const int64_t y = c.year;
  int64_t ty = y;
  uint32_t tm = 1;
  const char* label = nullptr;
  if (u == "month") {
    tm = c.month;
    label = "date_trunc month";
  } else if (u == "quarter") {
    tm = (c.month - 1) / 3 * 3 + 1;
    label = "date_trunc quarter";
  } else if (u == "year") {
    label = "date_trunc year";
  } else if (u == "decade") {
    ty = floor_div(y, 10) * 10;
    label = "date_trunc decade";
  } else if (u == "century") {
    ty = y >= 1 ? (y - 1) / 100 * 100 + 1 : -(-y / 100) * 100 - 99;
    label = "date_trunc century";
  } else if (u == "millennium") {
    ty = y >= 1 ? (y - 1) / 1000 * 1000 + 1 : -(-y / 1000) * 1000 - 999;
    label = "date_trunc millennium";
  } else {
    return fail(SqlError::invalid_date_trunc_unit(std::string(u)));
  }
  const int64_t r = days_from_civil(ty, tm, 1);
  if (r <= INT32_MIN || r >= INT32_MAX) return fail(SqlError::invalid_value(label));
  return static_cast<int32_t>(r);
}

Result<int64_t, SqlError> date_trunc_timestamp(std::string_view u, int64_t ts) {
  if (dt::is_infinite_timestamp(ts)) return ts;
  if (u == "microseconds") return ts;
  const int64_t day = floor_div(ts, dt::kMicrosPerDay);
  const int64_t x = floor_mod(ts, dt::kMicrosPerDay);
  int64_t unit = 0;
  if (u == "milliseconds") unit = 1000;
  if (u == "second") unit = dt::kMicrosPerSecond;
  if (u == "minute") unit = dt::kMicrosPerMinute;
  if (u == "hour") unit = dt::kMicrosPerHour;
  if (u == "day") unit = dt::kMicrosPerDay;
  int64_t out_day = day, out_x = 0;
  if (unit != 0) {
    out_x = x - x % unit;
  } else {
    if (day < INT32_MIN || day > INT32_MAX) return fail(SqlError::invalid_value("timestamp out of range"));
    out_day = DZ_TRY(date_trunc_date(u, static_cast<int32_t>(day)));
  }
  const __int128 r = static_cast<__int128>(out_day) * dt::kMicrosPerDay + out_x;
  if (r <= INT64_MIN || r >= INT64_MAX) return fail(SqlError::invalid_value("timestamp out of range"));
  return static_cast<int64_t>(r);
}

Result<Value, SqlError> date_trunc_value(std::string_view unit, const Value& v) {
  const std::string u = normalise(unit);
  switch (v.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Time: {
      int64_t step = 0;
      if (u == "hour") step = dt::kMicrosPerHour;
      if (u == "minute") step = dt::kMicrosPerMinute;
      if (u == "second") step = dt::kMicrosPerSecond;
      if (u == "milliseconds") step = 1000;
      if (u == "microseconds") step = 1;
      if (step == 0) return fail(SqlError::invalid_date_trunc_unit(u + " is invalid for TIME"));
      const int64_t t = v.as_time();
      return Value::time(t - floor_mod(t, step));
    }
    case ValueKind::Date: return Value::date(DZ_TRY(date_trunc_date(u, v.as_date())));
    case ValueKind::Timestamp: return Value::timestamp(DZ_TRY(date_trunc_timestamp(u, v.as_timestamp())));
    case ValueKind::Interval: {
      Interval iv = v.as_interval();
      int64_t step = 0, month_step = 0;
      if (u == "microseconds") return v;
      if (u == "milliseconds") step = 1000;
      if (u == "second") step = dt::kMicrosPerSecond;
      if (u == "minute") step = dt::kMicrosPerMinute;
      if (u == "hour") step = dt::kMicrosPerHour;
      if (step != 0) {
        iv.micros -= iv.micros % step;
        return Value::interval(iv);
      }
      if (u == "day") return Value::interval(iv.months, iv.days, 0);
      if (u == "month") month_step = 1;
      if (u == "quarter") month_step = 3;
      if (u == "year") month_step = 12;
      if (u == "decade") month_step = 120;
      if (u == "century") month_step = 1200;
      if (u == "millennium") month_step = 12000;
      if (month_step == 0) return fail(SqlError::invalid_date_trunc_unit(u));
      return Value::interval(static_cast<int32_t>(iv.months / month_step * month_step), 0, 0);
    }
    default: return fail(temporal_mismatch(v));
  }
}

Result<Value, SqlError> date_trunc_in_zone(std::string_view unit, int64_t ts, std::string_view zone_text) {
  const datetime::TzHandle zone = DZ_TRY(parse_time_zone(zone_text));
  const std::string u = normalise(unit);
  if (dt::is_infinite_timestamp(ts)) return Value::timestamp(DZ_TRY(date_trunc_timestamp(u, ts)));
  if (!dt::instant_in_range(ts)) return fail(SqlError::invalid_value("ts: " + instant_range_reason(ts)));
  const int64_t offset = zone.offset_at(floor_div(ts, dt::kMicrosPerSecond));
  const int64_t local = ts + offset * dt::kMicrosPerSecond;
  const int64_t truncated = DZ_TRY(date_trunc_timestamp(u, local));
  if (u == "hour" || u == "minute" || u == "second" || u == "milliseconds" || u == "microseconds") {
    auto r = dt::checked_sub(truncated, offset * dt::kMicrosPerSecond);
    if (!r) return fail(SqlError::invalid_value("date_trunc timestamp overflow"));
    return Value::timestamp(*r);
  }
  const int64_t local_seconds = floor_div(truncated, dt::kMicrosPerSecond);
  const int64_t sub = floor_mod(truncated, dt::kMicrosPerSecond);
  const int64_t utc = local_to_utc_seconds(zone, local_seconds);
  return Value::timestamp(utc * dt::kMicrosPerSecond + sub);
}

}  // namespace dz::sql
