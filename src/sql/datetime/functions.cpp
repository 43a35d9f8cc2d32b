#include "sql/datetime/functions.hpp"

#include <cmath>
#include <cstdio>

#include "datetime/civil.hpp"
#include "sql/datetime/limits.hpp"
#include "sql/datetime/literals.hpp"
#include "sql/datetime/number_text.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/datetime/arith.hpp"

namespace dz::sql {

using datetime::civil_from_days;
using datetime::floor_div;
using datetime::floor_mod;

namespace {

void append_padded(std::string& out, int64_t v, int width) {
  char buf[32];
  if (v < 0) {
    std::snprintf(buf, sizeof buf, "-%0*lld", width, static_cast<long long>(-v));
  } else {
    std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  }
  out += buf;
}

void append_year(std::string& out, int64_t y) {
  if (y > 9999) out += '+';
  append_padded(out, y, 4);
}

// "+HH:MM": a sign, hours and minutes (seconds of historic offsets dropped).
void append_offset(std::string& out, int64_t seconds) {
  out += seconds < 0 ? '-' : '+';
  const int64_t a = seconds < 0 ? -seconds : seconds;
  append_padded(out, a / 3600, 2);
  out += ':';
  append_padded(out, a % 3600 / 60, 2);
}

constexpr const char* kWeekdays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

struct Broken {
  int64_t days = 0, tod = 0;
  datetime::CivilDate c;
};

Broken breakdown(int64_t micros) {
  Broken b;
  b.days = floor_div(micros, dt::kMicrosPerDay);
  b.tod = floor_mod(micros, dt::kMicrosPerDay);
  b.c = civil_from_days(b.days);
  return b;
}

// Applies the strftime directives to a UTC date-time; the reason on failure.
const char* apply_strftime(std::string_view fmt, const Broken& b, std::string& out) {
  const int64_t hour = b.tod / dt::kMicrosPerHour;
  const int64_t minute = b.tod % dt::kMicrosPerHour / dt::kMicrosPerMinute;
  const int64_t second = b.tod % dt::kMicrosPerMinute / dt::kMicrosPerSecond;
  const int64_t wday = floor_mod(b.days + 4, 7);
  const int64_t yday = b.days - datetime::days_from_civil(b.c.year, 1, 1);
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    if (i + 1 >= fmt.size()) return "format ends with a lone '%'";
    char d = fmt[++i];
    switch (d) {
      case '%': out += '%'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'Y': append_year(out, b.c.year); break;
      case 'C': append_padded(out, floor_div(b.c.year, 100), 2); break;
      case 'y': append_padded(out, floor_mod(b.c.year, 100), 2); break;
      case 'm': append_padded(out, b.c.month, 2); break;
      case 'd': append_padded(out, b.c.day, 2); break;
      case 'e': {
        if (b.c.day < 10) out += ' ';
        out += std::to_string(b.c.day);
        break;
      }
      case 'H': append_padded(out, hour, 2); break;
      case 'k': {
        if (hour < 10) out += ' ';
        out += std::to_string(hour);
        break;
      }
      case 'I': append_padded(out, hour % 12 == 0 ? 12 : hour % 12, 2); break;
      case 'l': {
        const int64_t h = hour % 12 == 0 ? 12 : hour % 12;
        if (h < 10) out += ' ';
        out += std::to_string(h);
        break;
      }
      case 'M': append_padded(out, minute, 2); break;
      case 'S': append_padded(out, second, 2); break;
      case 'p': out += hour < 12 ? "AM" : "PM"; break;
      case 'P': out += hour < 12 ? "am" : "pm"; break;
      case 'j': append_padded(out, yday + 1, 3); break;
      case 'a': out += std::string_view(kWeekdays[wday]).substr(0, 3); break;
      case 'A': out += kWeekdays[wday]; break;
      case 'b':
      case 'h': out += std::string_view(kMonths[b.c.month - 1]).substr(0, 3); break;
      case 'B': out += kMonths[b.c.month - 1]; break;
      case 'u': out += std::to_string(wday == 0 ? 7 : wday); break;
      case 'w': out += std::to_string(wday); break;
      case 'U': append_padded(out, (yday + 7 - wday) / 7, 2); break;
      case 'W': append_padded(out, (yday + 7 - floor_mod(wday + 6, 7)) / 7, 2); break;
      case 'G':
      case 'g':
      case 'V': {
        const int64_t isodow = floor_mod(b.days + 3, 7) + 1;
        const int64_t thursday = b.days - isodow + 4;
        const int64_t iy = civil_from_days(thursday).year;
        const int64_t week = (thursday - datetime::days_from_civil(iy, 1, 1)) / 7 + 1;
        if (d == 'G') append_year(out, iy);
        if (d == 'g') append_padded(out, floor_mod(iy, 100), 2);
        if (d == 'V') append_padded(out, week, 2);
        break;
      }
      case 'D':
      case 'x': apply_strftime("%m/%d/%y", b, out); break;
      case 'F': apply_strftime("%Y-%m-%d", b, out); break;
      case 'T':
      case 'X': apply_strftime("%H:%M:%S", b, out); break;
      case 'R': apply_strftime("%H:%M", b, out); break;
      case 'r': apply_strftime("%I:%M:%S %p", b, out); break;
      case 'c': apply_strftime("%a %b %e %H:%M:%S %Y", b, out); break;
      case 'Z': out += "UTC"; break;
      case 'z': out += "+0000"; break;
      case ':':
        if (i + 1 < fmt.size() && fmt[i + 1] == 'z') {
          ++i;
          out += "+00:00";
          break;
        }
        return "unknown directive '%:'";
      default: {
        static thread_local char reason[40];
        std::snprintf(reason, sizeof reason, "unknown directive '%%%c'", d);
        return reason;
      }
    }
  }
  return nullptr;
}

}  // namespace

Result<Interval, SqlError> timestamp_age(int64_t a, int64_t b) {
  if (dt::is_infinite_timestamp(a) || dt::is_infinite_timestamp(b)) {
    return fail(SqlError::invalid_value("cannot subtract infinite timestamps"));
  }
  const Broken x = breakdown(a), y = breakdown(b);
  const int64_t s = a < b ? -1 : 1;
  int64_t years = s * (x.c.year - y.c.year);
  int64_t months = s * (static_cast<int64_t>(x.c.month) - y.c.month);
  int64_t days = s * (static_cast<int64_t>(x.c.day) - y.c.day);
  int64_t micros = s * (x.tod - y.tod);
  if (micros < 0) {
    micros += dt::kMicrosPerDay;
    days -= 1;
  }
  const datetime::CivilDate& ref = a < b ? x.c : y.c;
  while (days < 0) {
    days += datetime::days_in_month(ref.year, ref.month);
    months -= 1;
  }
  while (months < 0) {
    months += 12;
    years -= 1;
  }
  auto total = dt::to_i32(s * (years * 12 + months));
  if (!total) return fail(interval_out_of_range());
  return Interval{*total, static_cast<int32_t>(s * days), s * micros};
}

Result<std::string, SqlError> timediff_text(int64_t a, int64_t b) {
  const Interval d = DZ_TRY(timestamp_diff(a, b));
  const bool negative = d.days < 0 || (d.days == 0 && d.micros < 0);
  const int64_t days = d.days < 0 ? -static_cast<int64_t>(d.days) : d.days;
  const int64_t x = d.micros < 0 ? -d.micros : d.micros;
  std::string out(negative ? "-" : "+");
  append_padded(out, days, 4);
  out += "-00-00 ";
  append_padded(out, x / dt::kMicrosPerHour, 2);
  out += ':';
  append_padded(out, x % dt::kMicrosPerHour / dt::kMicrosPerMinute, 2);
  out += ':';
  append_padded(out, x % dt::kMicrosPerMinute / dt::kMicrosPerSecond, 2);
  out += '.';
  append_padded(out, x % dt::kMicrosPerSecond, 6);
  return out;
}

Result<Value, SqlError> strftime_value(std::string_view format, const Value& v) {
  int64_t t = 0;
  switch (v.kind()) {
    case ValueKind::Time: t = v.as_time(); break;
    case ValueKind::Date: t = DZ_TRY(date_to_timestamp(v.as_date())); break;
    case ValueKind::Timestamp: t = v.as_timestamp(); break;
    default: return fail(SqlError::type_mismatch("temporal type", v.data_type().display()));
  }
  if (dt::is_infinite_timestamp(t) || !dt::instant_in_range(t)) {
    return fail(SqlError::invalid_value("ts: " + instant_range_reason(t)));
  }
  const Broken b = breakdown(t);
  std::string rewritten;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      rewritten += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      rewritten += "%%";
      continue;
    }
    const char d = format[i + 1];
    if (d == 'J') {
      const double jd = static_cast<double>(b.days) + 2440587.5 +
                        static_cast<double>(b.tod) / static_cast<double>(dt::kMicrosPerDay);
      for (char ch : shortest_fixed(jd)) {
        rewritten += ch;
        if (ch == '%') rewritten += '%';
      }
    } else if (d == 'f') {
      append_padded(rewritten, b.tod % dt::kMicrosPerSecond, 6);
    } else if (d == 's') {
      rewritten += std::to_string(t / dt::kMicrosPerSecond);
    } else {
      rewritten += '%';
      rewritten += d;
    }
    ++i;
  }
  std::string out;
  if (const char* reason = apply_strftime(rewritten, b, out)) {
    return fail(SqlError::invalid_value("strftime: invalid format '" + std::string(format) + "': " + reason));
  }
  return Value::text(out);
}

Result<int32_t, SqlError> build_date(std::string_view fn, int64_t year, int64_t month, int64_t day) {
  auto bad = [&] {
    return fail(SqlError::invalid_date_literal(std::string(fn) + ": date field value out of range: " +
                                               std::to_string(year) + "-" + std::to_string(month) + "-" +
                                               std::to_string(day)));
  };
  if (year == 0) return bad();
  const int64_t y = year < 0 ? year + 1 : year;
  if (y < INT32_MIN || y > INT32_MAX) return bad();
  if (month < 0 || month > 255 || day < 0 || day > 255) return bad();
  int64_t days = 0;
  if (!datetime::validate_civil_date(y, static_cast<uint32_t>(month), static_cast<uint32_t>(day), days)) return bad();
  if (days <= INT32_MIN || days >= INT32_MAX) return bad();
  return static_cast<int32_t>(days);
}

Result<int64_t, SqlError> build_time(std::string_view fn, int64_t hour, int64_t minute, const Value& seconds) {
  std::optional<int64_t> sec_micros;
  std::string sec_text;
  if (seconds.is(ValueKind::Integer)) {
    sec_micros = dt::checked_mul(seconds.as_integer(), dt::kMicrosPerSecond);
    sec_text = std::to_string(seconds.as_integer());
  } else if (seconds.is(ValueKind::Real)) {
    const double r = std::nearbyint(seconds.as_real() * 1e6);
    if (!std::isnan(r) && dt::fits_i64(r)) sec_micros = static_cast<int64_t>(r);
    sec_text = real_text(seconds.as_real());
  } else {
    return fail(SqlError::type_mismatch("numeric seconds", seconds.data_type().display()));
  }
  auto bad = [&] {
    return fail(SqlError::invalid_time_literal(std::string(fn) + ": time field value out of range: " +
                                               std::to_string(hour) + ":" + std::to_string(minute) + ":" + sec_text));
  };
  if (!sec_micros || hour < 0 || hour > 24 || minute < 0 || minute > 59 || *sec_micros < 0 ||
      *sec_micros > 60 * dt::kMicrosPerSecond) {
    return bad();
  }
  const int64_t total = hour * dt::kMicrosPerHour + minute * dt::kMicrosPerMinute + *sec_micros;
  if (total > dt::kMicrosPerDay) return bad();
  return total;
}

Result<int64_t, SqlError> combine_date_time(int32_t days, int64_t micros) {
  const __int128 r = static_cast<__int128>(days) * dt::kMicrosPerDay + micros;
  if (r <= INT64_MIN || r >= INT64_MAX) return fail(SqlError::invalid_value("timestamp out of range"));
  return static_cast<int64_t>(r);
}

Result<Interval, SqlError> justify_days(const Interval& iv) {
  int64_t months = static_cast<int64_t>(iv.months) + iv.days / 30;
  int64_t days = iv.days % 30;
  if (months > 0 && days < 0) {
    days += 30;
    months -= 1;
  } else if (months < 0 && days > 0) {
    days -= 30;
    months += 1;
  }
  auto m = dt::to_i32(months);
  if (!m) return fail(interval_out_of_range());
  return Interval{*m, static_cast<int32_t>(days), iv.micros};
}

Result<Interval, SqlError> justify_hours(const Interval& iv) {
  int64_t days = static_cast<int64_t>(iv.days) + iv.micros / dt::kMicrosPerDay;
  int64_t micros = iv.micros % dt::kMicrosPerDay;
  if (days > 0 && micros < 0) {
    micros += dt::kMicrosPerDay;
    days -= 1;
  } else if (days < 0 && micros > 0) {
    micros -= dt::kMicrosPerDay;
    days += 1;
  }
  auto d = dt::to_i32(days);
  if (!d) return fail(interval_out_of_range());
  return Interval{iv.months, *d, micros};
}

Result<Interval, SqlError> justify_interval(const Interval& iv) {
  int64_t months = iv.months, days = iv.days, micros = iv.micros;
  if ((days > 0 && micros > 0) || (days < 0 && micros < 0)) {
    months += days / 30;
    days %= 30;
    if (!dt::to_i32(months)) return fail(interval_out_of_range());
  }
  days += micros / dt::kMicrosPerDay;
  micros %= dt::kMicrosPerDay;
  months += days / 30;
  days %= 30;
  if (!dt::to_i32(months)) return fail(interval_out_of_range());
  if (months > 0 && (days < 0 || (days == 0 && micros < 0))) {
    days += 30;
    months -= 1;
  } else if (months < 0 && (days > 0 || (days == 0 && micros > 0))) {
    days -= 30;
    months += 1;
  }
  if (days > 0 && micros < 0) {
    micros += dt::kMicrosPerDay;
    days -= 1;
  } else if (days < 0 && micros > 0) {
    micros -= dt::kMicrosPerDay;
    days += 1;
  }
  return Interval{static_cast<int32_t>(months), static_cast<int32_t>(days), micros};
}

Result<int64_t, SqlError> round_to_precision(int64_t micros, uint64_t precision) {
  if (precision > 6) {
    return fail(SqlError::invalid_value("time precision " + std::to_string(precision) + " must be between 0 and 6"));
  }
  if (precision == 6) return micros;
  int64_t d = 1;
  for (uint64_t i = precision; i < 6; ++i) d *= 10;
  auto shifted = micros >= 0 ? dt::checked_add(micros, d / 2) : dt::checked_sub(micros, d / 2);
  if (!shifted) return fail(SqlError::integer_overflow());
  return *shifted - *shifted % d;
}

Result<std::string, SqlError> format_timestamp_in_zone(int64_t ts, std::string_view zone_text) {
  if (ts == dt::kTimestampNegInfinity) return std::string("-infinity");
  if (ts == dt::kTimestampPosInfinity) return std::string("infinity");
  const datetime::TzHandle zone = DZ_TRY(parse_time_zone(zone_text));
  if (!dt::instant_in_range(ts)) {
    return fail(SqlError::invalid_timestamp_literal(std::to_string(ts) + ": " + instant_range_reason(ts)));
  }
  const int64_t offset = zone.offset_at(floor_div(ts, dt::kMicrosPerSecond));
  const Broken b = breakdown(ts + offset * dt::kMicrosPerSecond);
  std::string out;
  append_year(out, b.c.year);
  out += '-';
  append_padded(out, b.c.month, 2);
  out += '-';
  append_padded(out, b.c.day, 2);
  out += ' ';
  append_padded(out, b.tod / dt::kMicrosPerHour, 2);
  out += ':';
  append_padded(out, b.tod % dt::kMicrosPerHour / dt::kMicrosPerMinute, 2);
  out += ':';
  append_padded(out, b.tod % dt::kMicrosPerMinute / dt::kMicrosPerSecond, 2);
  if (b.tod % dt::kMicrosPerSecond != 0) {
    out += '.';
    append_padded(out, b.tod % dt::kMicrosPerSecond, 6);
  }
  append_offset(out, offset);
  return out;
}

}  // namespace dz::sql
