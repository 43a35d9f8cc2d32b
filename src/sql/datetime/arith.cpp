#include "sql/datetime/arith.hpp"

#include <cmath>

#include "datetime/civil.hpp"
#include "sql/datetime/limits.hpp"
#include "sql/datetime/literals.hpp"

namespace dz::sql {

using datetime::floor_div;
using datetime::floor_mod;

SqlError interval_out_of_range() { return SqlError::invalid_value("interval out of range"); }

namespace {
Result<int32_t, SqlError> finite_date(int64_t d) {
  if (d < INT32_MIN || d > INT32_MAX || dt::is_infinite_date(static_cast<int32_t>(d))) {
    return fail(SqlError::invalid_value("date out of range"));
  }
  return static_cast<int32_t>(d);
}
}  // namespace

Result<int32_t, SqlError> date_add_days(int32_t date, int64_t n) {
  if (dt::is_infinite_date(date)) return date;
  auto r = dt::checked_add(date, n);
  if (!r) return fail(SqlError::invalid_value("date out of range"));
  return finite_date(*r);
}

Result<int32_t, SqlError> date_sub_days(int32_t date, int64_t n) {
  if (dt::is_infinite_date(date)) return date;
  auto r = dt::checked_sub(date, n);
  if (!r) return fail(SqlError::invalid_value("date out of range"));
  return finite_date(*r);
}

Result<int64_t, SqlError> date_diff_days(int32_t a, int32_t b) {
  if (dt::is_infinite_date(a) || dt::is_infinite_date(b)) {
    return fail(SqlError::invalid_value("cannot subtract infinite dates"));
  }
  return static_cast<int64_t>(a) - b;
}

Result<int64_t, SqlError> time_add_interval(int64_t time, const Interval& iv) {
  if (iv.months != 0 || iv.days != 0) return fail(SqlError::invalid_value("cannot add month/day interval to TIME"));
  const __int128 sum = static_cast<__int128>(time) + iv.micros;
  __int128 r = sum % dt::kMicrosPerDay;
  if (r < 0) r += dt::kMicrosPerDay;
  return static_cast<int64_t>(r);
}

Result<Interval, SqlError> interval_neg(const Interval& iv) {
  if (iv.months == INT32_MIN || iv.days == INT32_MIN || iv.micros == INT64_MIN) return fail(interval_out_of_range());
  return Interval{-iv.months, -iv.days, -iv.micros};
}

Result<int64_t, SqlError> timestamp_add_interval(int64_t ts, int32_t months, int32_t days, int64_t micros) {
  if (dt::is_infinite_timestamp(ts)) return ts;
  int64_t day = floor_div(ts, dt::kMicrosPerDay);
  const int64_t tod = floor_mod(ts, dt::kMicrosPerDay);
  if (months != 0) {
    const datetime::CivilDate c = datetime::civil_from_days(day);
    const int64_t total = c.year * 12 + (c.month - 1) + months;
    const int64_t y = floor_div(total, 12);
    const uint32_t m = static_cast<uint32_t>(floor_mod(total, 12) + 1);
    const uint32_t d = std::min(c.day, datetime::days_in_month(y, m));
    day = datetime::days_from_civil(y, m, d);
  }
  day += days;
  const __int128 r = static_cast<__int128>(day) * dt::kMicrosPerDay + micros + tod;
  if (r <= INT64_MIN || r >= INT64_MAX) return fail(SqlError::invalid_value("timestamp out of range"));
  return static_cast<int64_t>(r);
}

Result<int64_t, SqlError> date_add_interval(int32_t date, const Interval& iv) {
  const int64_t ts = DZ_TRY(date_to_timestamp(date));
  return timestamp_add_interval(ts, iv.months, iv.days, iv.micros);
}

Result<Interval, SqlError> timestamp_diff(int64_t a, int64_t b) {
  if (dt::is_infinite_timestamp(a) || dt::is_infinite_timestamp(b)) {
    return fail(SqlError::invalid_value("cannot subtract infinite timestamps"));
  }
  auto d = dt::checked_sub(a, b);
  if (!d) return fail(interval_out_of_range());
  return Interval{0, static_cast<int32_t>(*d / dt::kMicrosPerDay), *d % dt::kMicrosPerDay};
}

Result<Interval, SqlError> interval_add(const Interval& a, const Interval& b) {
  auto m = dt::to_i32(static_cast<int64_t>(a.months) + b.months);
  auto d = dt::to_i32(static_cast<int64_t>(a.days) + b.days);
  auto u = dt::checked_add(a.micros, b.micros);
  if (!m || !d || !u) return fail(interval_out_of_range());
  return Interval{*m, *d, *u};
}

Result<Interval, SqlError> interval_sub(const Interval& a, const Interval& b) {
  auto m = dt::to_i32(static_cast<int64_t>(a.months) - b.months);
  auto d = dt::to_i32(static_cast<int64_t>(a.days) - b.days);
  auto u = dt::checked_sub(a.micros, b.micros);
  if (!m || !d || !u) return fail(interval_out_of_range());
  return Interval{*m, *d, *u};
}

Result<Interval, SqlError> interval_mul_int(const Interval& iv, int64_t n) {
  auto m = dt::checked_mul(iv.months, n);
  auto d = dt::checked_mul(iv.days, n);
  auto u = dt::checked_mul(iv.micros, n);
  if (!m || !d || !u) return fail(interval_out_of_range());
  auto m32 = dt::to_i32(*m);
  auto d32 = dt::to_i32(*d);
  if (!m32 || !d32) return fail(interval_out_of_range());
  return Interval{*m32, *d32, *u};
}

Result<Interval, SqlError> interval_mul_div(const Interval& iv, double f, bool divide) {
  return interval_parts_mul_div(static_cast<double>(iv.months), static_cast<double>(iv.days),
                                static_cast<double>(iv.micros), f, divide);
}

Result<Interval, SqlError> interval_parts_mul_div(double in_months, double in_days, double in_micros, double f,
                                                  bool divide) {
  if (std::isnan(f)) return fail(interval_out_of_range());
  const bool zero = in_months == 0 && in_days == 0 && in_micros == 0;
  if (std::isinf(f)) {
    if (divide || zero) return Interval{};
    return fail(interval_out_of_range());
  }
  if (divide && f == 0.0) return fail(SqlError::division_by_zero());
  auto scale = [&](double x) { return divide ? x / f : x * f; };
  const double m = scale(in_months);
  if (!(m >= -2147483648.0 && m < 2147483648.0)) return fail(interval_out_of_range());
  const int64_t months = static_cast<int64_t>(std::trunc(m));
  const double d = scale(in_days);
  if (!(d >= -2147483648.0 && d < 2147483648.0)) return fail(interval_out_of_range());
  int64_t whole_days = static_cast<int64_t>(std::trunc(d));
  const double fd = std::nearbyint((m - static_cast<double>(months)) * 30.0 * 1e6) / 1e6;
  double s = std::nearbyint(((fd - std::trunc(fd)) + (d - static_cast<double>(whole_days))) * 86400.0 * 1e6) / 1e6;
  if (std::fabs(s) >= 86400.0) {
    const double k = std::trunc(s / 86400.0);
    whole_days += static_cast<int64_t>(k);
    if (whole_days < INT32_MIN || whole_days > INT32_MAX) return fail(interval_out_of_range());
    s -= k * 86400.0;
  }
  const int64_t days = static_cast<int64_t>(std::trunc(fd)) + whole_days;
  auto days32 = dt::to_i32(days);
  if (!days32) return fail(interval_out_of_range());
  const double u = std::nearbyint(s * 1e6 + scale(in_micros));
  if (!dt::fits_i64(u)) return fail(interval_out_of_range());
  return Interval{static_cast<int32_t>(months), *days32, dt::saturating_trunc(u)};
}

}  // namespace dz::sql
