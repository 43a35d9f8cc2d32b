#include "sql/datetime/literals.hpp"

#include <array>
#include <string>

#include "datetime/civil.hpp"
#include "sql/datetime/civil_scan.hpp"
#include "sql/datetime/limits.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/json/path_arg.hpp"

namespace dz::sql {

using dt::CivilFields;

namespace {

constexpr std::array<std::string_view, 7> kNaiveFormats = {
    "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S",
    "%Y-%m-%d %H:%M",       "%Y-%m-%dT%H:%M",       "%Y-%m-%d",
};

constexpr const char* kTimestampYearZero = "year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC";

std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return r;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool match_naive(std::string_view text, CivilFields& f) {
  for (std::string_view fmt : kNaiveFormats) {
    if (dt::scan_civil(text, fmt, f) == nullptr) return true;
  }
  return false;
}

int64_t fields_to_micros(const CivilFields& f, int64_t offset_seconds) {
  return dt::civil_days(f) * dt::kMicrosPerDay +
         (static_cast<int64_t>(f.hour) * 3600 + f.minute * 60 + f.second - offset_seconds) * dt::kMicrosPerSecond +
         dt::round_nanos_to_micros(f.nanos);
}

int64_t local_seconds_of(const CivilFields& f) {
  return dt::civil_days(f) * 86400 + static_cast<int64_t>(f.hour) * 3600 + f.minute * 60 + f.second;
}

// The date, optional time and optional offset of an RFC 3339 / RFC 9557
// date-time, without its bracketed annotation.
struct DateTimeParts {
  CivilFields fields;
  bool has_time = false;
  bool has_offset = false;
  bool zulu = false;
  int64_t offset = 0;
};

// Reads "[+-]HH[:MM[:SS]]" or "Z" at the end of `s`, shrinking `s`.
bool take_offset(std::string_view& s, DateTimeParts& out) {
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) {
    s.remove_suffix(1);
    out.has_offset = true;
    out.zulu = true;
    out.offset = 0;
    return true;
  }
  const size_t sign = s.find_last_of("+-");
  if (sign == std::string_view::npos) return false;
  std::string_view o = s.substr(sign + 1);
  // A date's own dashes come before the time; an offset follows a time.
  if (s.substr(0, sign).find(':') == std::string_view::npos) return false;
  int64_t parts[3] = {0, 0, 0};
  size_t n = 0;
  size_t i = 0;
  while (i <= o.size()) {
    if (n == 3) return false;
    // Each field is exactly two digits: a third one already refuses the
    // offset, so a long digit run never reaches the multiplication.
    size_t digits = 0;
    int64_t v = 0;
    while (i < o.size() && is_digit(o[i]) && digits <= 2) {
      v = v * 10 + (o[i] - '0');
      ++i;
      ++digits;
    }
    if (digits != 2) return false;
    parts[n++] = v;
    if (i == o.size()) break;
    if (o[i] != ':') return false;
    ++i;
  }
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return false;
  out.has_offset = true;
  out.offset = (s[sign] == '-' ? -1 : 1) * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  s = s.substr(0, sign);
  return true;
}

bool read_date_time(std::string_view s, DateTimeParts& out) {
  take_offset(s, out);
  size_t sep = std::string_view::npos;
  if (s.size() > 10 && (s[10] == 'T' || s[10] == 't' || s[10] == ' ')) sep = 10;
  // Years are four digits in these forms; a date alone has no separator.
  if (sep == std::string_view::npos) {
    if (out.has_offset) return false;
    return dt::scan_civil(s, "%Y-%m-%d", out.fields) == nullptr && s.size() == 10;
  }
  std::string date_part(s.substr(0, sep));
  std::string text = date_part + " " + std::string(s.substr(sep + 1));
  if (s.size() < 10 || !is_digit(s[0])) return false;
  CivilFields f;
  if (dt::scan_civil(text, "%Y-%m-%d %H:%M:%S%.f", f) != nullptr && dt::scan_civil(text, "%Y-%m-%d %H:%M", f) != nullptr) {
    return false;
  }
  out.fields = f;
  out.has_time = true;
  return true;
}

// Step: an RFC 9557 text with a bracketed zone name.
std::optional<int64_t> read_zoned_form(std::string_view text) {
  if (text.empty() || text.back() != ']') return std::nullopt;
  const size_t open = text.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view name = text.substr(open + 1, text.size() - open - 2);
  if (!name.empty() && name[0] == '!') name.remove_prefix(1);
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('[') != std::string_view::npos) {
    return std::nullopt;
  }
  auto zone = datetime::TzHandle::named(name);
  if (!zone) return std::nullopt;
  DateTimeParts p;
  if (!read_date_time(text.substr(0, open), p)) return std::nullopt;
  if (!dt::literal_date_in_range(p.fields)) return std::nullopt;
  const int64_t local = local_seconds_of(p.fields);
  if (p.has_offset) {
    const int64_t utc = local - p.offset;
    if (!p.zulu && zone->offset_at(utc) != p.offset) return std::nullopt;
    return fields_to_micros(p.fields, p.offset);
  }
  const int64_t utc = local_to_utc_seconds(*zone, local);
  return fields_to_micros(p.fields, local - utc);
}

// Step: an RFC 3339 text with a time and an offset.
std::optional<int64_t> read_offset_form(std::string_view text) {
  if (!text.empty() && text.back() == ']') {
    const size_t open = text.find('[');
    if (open == std::string_view::npos) return std::nullopt;
    text = text.substr(0, open);
  }
  DateTimeParts p;
  if (!read_date_time(text, p) || !p.has_time || !p.has_offset) return std::nullopt;
  if (!dt::literal_date_in_range(p.fields)) return std::nullopt;
  return fields_to_micros(p.fields, p.offset);
}

bool utc_year_is_zero(int64_t micros) {
  return datetime::civil_from_days(datetime::floor_div(micros, dt::kMicrosPerDay)).year == 0;
}

}  // namespace

Result<int64_t, SqlError> parse_time_literal(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  if (t == "24:00:00" || t == "24:00:00.000000") return dt::kMicrosPerDay;
  CivilFields f;
  const char* reason = nullptr;
  for (std::string_view fmt : {"%H:%M:%S%.f", "%H:%M:%S", "%H:%M"}) {
    reason = dt::scan_civil(t, fmt, f);
    if (reason == nullptr) return dt::civil_time_micros(f);
  }
  return fail(SqlError::invalid_time_literal(std::string(t) + ": " + reason));
}

Result<int32_t, SqlError> parse_date_literal(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  const std::string lower = ascii_lower(t);
  if (lower == "infinity" || lower == "+infinity") return dt::kDatePosInfinity;
  if (lower == "-infinity") return dt::kDateNegInfinity;
  bool bc = false;
  if (t.size() > 2 && (t.ends_with(" BC") || t.ends_with(" bc"))) {
    t = trim_unicode_whitespace(t.substr(0, t.size() - 3));
    bc = true;
  }
  CivilFields f;
  if (const char* reason = dt::scan_civil(t, "%Y-%m-%d", f)) {
    return fail(SqlError::invalid_date_literal(std::string(t) + ": " + reason));
  }
  if (f.year == 0) return fail(SqlError::invalid_date_literal("year 0 is not supported; use '0001-01-01 BC' for 1 BC"));
  if (bc) f.year = 1 - f.year;
  if (!dt::literal_date_in_range(f)) {
    return fail(SqlError::invalid_date_literal(std::string(t) + ": " + dt::kReasonRange));
  }
  return static_cast<int32_t>(dt::civil_days(f));
}

Result<int64_t, SqlError> parse_timestamp_literal(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  const std::string lower = ascii_lower(t);
  if (lower == "infinity" || lower == "+infinity") return dt::kTimestampPosInfinity;
  if (lower == "-infinity") return dt::kTimestampNegInfinity;
  auto unrecognized = [&] {
    return fail(SqlError::invalid_timestamp_literal(std::string(t) + ": unrecognized timestamp format"));
  };
  CivilFields f;
  if (t.size() >= 3 && (t.ends_with(" BC") || t.ends_with(" bc"))) {
    std::string_view body = t.substr(0, t.size() - 3);
    while (!body.empty() && (body.back() == ' ' || (body.back() >= '\t' && body.back() <= '\r'))) body.remove_suffix(1);
    body = trim_unicode_whitespace(body);
    if (!match_naive(body, f)) return unrecognized();
    if (f.year == 0) return fail(SqlError::invalid_timestamp_literal(kTimestampYearZero));
    f.year = 1 - f.year;
    if (!dt::literal_date_in_range(f)) {
      return fail(SqlError::invalid_timestamp_literal(std::string(body) + ": " + dt::kReasonRange));
    }
    return fields_to_micros(f, 0);
  }
  std::optional<int64_t> zoned = read_zoned_form(t);
  if (!zoned) zoned = read_offset_form(t);
  if (zoned) {
    if (utc_year_is_zero(*zoned)) return fail(SqlError::invalid_timestamp_literal(kTimestampYearZero));
    return *zoned;
  }
  if (match_naive(t, f)) {
    if (f.year == 0) return fail(SqlError::invalid_timestamp_literal(kTimestampYearZero));
    if (!dt::literal_date_in_range(f)) {
      return fail(SqlError::invalid_timestamp_literal(std::string(t) + ": " + dt::kReasonRange));
    }
    return fields_to_micros(f, 0);
  }
  const size_t blank = t.rfind(' ');
  if (blank == std::string_view::npos) return unrecognized();
  const std::string_view zone_name = trim_unicode_whitespace(t.substr(blank));
  if (zone_name.empty()) return unrecognized();
  auto zone = datetime::TzHandle::named(zone_name);
  if (!zone) return unrecognized();
  if (!match_naive(trim_unicode_whitespace(t.substr(0, blank)), f)) return unrecognized();
  if (f.year == 0) return fail(SqlError::invalid_timestamp_literal(kTimestampYearZero));
  if (!dt::literal_date_in_range(f)) {
    return fail(SqlError::invalid_timestamp_literal(std::string(t) + ": " + dt::kReasonRange));
  }
  const int64_t local = local_seconds_of(f);
  const int64_t utc = local_to_utc_seconds(*zone, local);
  return fields_to_micros(f, local - utc);
}

Result<int64_t, SqlError> date_to_timestamp(int32_t days) {
  if (days == dt::kDateNegInfinity) return dt::kTimestampNegInfinity;
  if (days == dt::kDatePosInfinity) return dt::kTimestampPosInfinity;
  auto r = dt::checked_mul(days, dt::kMicrosPerDay);
  if (!r) return fail(SqlError::invalid_value("date out of range for timestamp"));
  return *r;
}

}  // namespace dz::sql
