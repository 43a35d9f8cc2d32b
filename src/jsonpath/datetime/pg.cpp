#include "jsonpath/datetime/pg.hpp"


namespace dz::jsonpath {

using datetime::civil_from_days;
using datetime::days_from_civil;
using datetime::days_in_month;
using datetime::floor_div;
using datetime::floor_mod;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

// Days between 1970-01-01 and 2000-01-01.
constexpr int64_t kEpoch2000Days = 10957;
constexpr int64_t kUnixMicrosAt2000 = 946684800000000;

bool year_month_in_window(int64_t year, int month) {
  const bool low = year > -4713 || (year == -4713 && month >= 11);
  const bool high = year < 5874898 || (year == 5874898 && month <= 5);
  return low && high;
}

bool in_timestamp_range(__int128 v) { return v >= kTimestampMinMicros && v < kTimestampEndMicros; }

// Years past 9000 are placed at the same point of the 400-year cycle inside
// the zone data's reach.
int64_t zone_year(int64_t year) { return year > 9000 ? 9200 + year % 400 : year; }

// Decimal digits of a non-negative value, zero-padded to `width`.
std::string padded(int64_t v, size_t width) {
  char buf[24];
  size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  std::string out(n < width ? width - n : 0, '0');
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

std::string two(int64_t v) { return padded(v, 2); }

}  // namespace

const char* kind_name(DateTimeKind kind) {
  switch (kind) {
    case DateTimeKind::Date: return "date";
    case DateTimeKind::Time: return "time";
    case DateTimeKind::TimeTz: return "timetz";
    case DateTimeKind::Timestamp: return "timestamp";
    case DateTimeKind::TimestampTz: return "timestamptz";
  }
  return "?";
}

std::optional<int> parse_two_digits(std::string_view s) {
  if (s.size() != 2 || !is_digit(s[0]) || !is_digit(s[1])) return std::nullopt;
  return (s[0] - '0') * 10 + (s[1] - '0');
}

std::optional<DateFields> parse_date_fields(std::string_view text) {
  bool negative = false;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const size_t d1 = s.find('-');
  if (d1 == std::string_view::npos) return std::nullopt;
  const size_t d2 = s.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const std::string_view y = s.substr(0, d1), m = s.substr(d1 + 1, d2 - d1 - 1), d = s.substr(d2 + 1);
  if (!all_digits(y) || d.find('-') != std::string_view::npos) return std::nullopt;
  int64_t year = 0;
  for (char c : y) {
    year = year * 10 + (c - '0');
    if (year > (negative ? 2147483648LL : 2147483647LL)) return std::nullopt;
  }
  auto month = parse_two_digits(m), day = parse_two_digits(d);
  if (!month || !day) return std::nullopt;
  return DateFields{negative ? -year : year, *month, *day};
}

int64_t julian_day(int64_t year, int month, int day) {
  return days_from_civil(year, static_cast<uint32_t>(month), static_cast<uint32_t>(day)) + 2440588;
}

namespace {
std::optional<PgDate> checked_date(const DateFields& f, bool julian_check) {
  if (!year_month_in_window(f.year, f.month) || f.month < 1 || f.month > 12) return std::nullopt;
  if (f.day < 1 || static_cast<uint32_t>(f.day) > days_in_month(f.year, static_cast<uint32_t>(f.month))) {
    return std::nullopt;
  }
  if (julian_check) {
    const int64_t jd = julian_day(f.year, f.month, f.day);
    if (jd < 0 || jd > kJulianDayMax) return std::nullopt;
  }
  return PgDate{static_cast<int32_t>(f.year), static_cast<uint8_t>(f.month), static_cast<uint8_t>(f.day)};
}
}  // namespace

std::optional<PgDate> parse_pg_date(std::string_view text) {
  auto f = parse_date_fields(text);
  if (!f) return std::nullopt;
  return checked_date(*f, true);
}

std::optional<PgTimestamp> parse_pg_timestamp(std::string_view text) {
  const size_t sep = text.find_first_of("T ");
  if (sep == std::string_view::npos) return std::nullopt;
  auto f = parse_date_fields(text.substr(0, sep));
  if (!f) return std::nullopt;
  auto date = checked_date(*f, false);
  if (!date) return std::nullopt;
  const std::string_view time = text.substr(sep + 1);
  const size_t c1 = time.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const size_t c2 = time.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const std::string_view rest = time.substr(c2 + 1);
  if (rest.find(':') != std::string_view::npos) return std::nullopt;
  auto hh = parse_two_digits(time.substr(0, c1));
  auto mm = parse_two_digits(time.substr(c1 + 1, c2 - c1 - 1));
  if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
  const size_t dot = rest.find('.');
  auto ss = parse_two_digits(rest.substr(0, dot));
  if (!ss || *ss > 59) return std::nullopt;
  int64_t fraction = 0;
  if (dot != std::string_view::npos) {
    const std::string_view frac = rest.substr(dot + 1);
    if (frac.empty() || frac.size() > 6 || !all_digits(frac)) return std::nullopt;
    for (char c : frac) fraction = fraction * 10 + (c - '0');
    for (size_t i = frac.size(); i < 6; ++i) fraction *= 10;
  }
  return PgTimestamp{*date, ((*hh * 3600LL + *mm * 60LL + *ss) * 1000000LL) + fraction};
}

int64_t local_micros(const PgTimestamp& ts) {
  return (julian_day(ts.date.year, ts.date.month, ts.date.day) - 2451545) * kMicrosPerDay + ts.time_micros;
}

bool pg_timestamp_in_range(const PgDate& date, int64_t time_micros) {
  const __int128 v = static_cast<__int128>(julian_day(date.year, date.month, date.day) - 2451545) * kMicrosPerDay +
                     time_micros;
  return in_timestamp_range(v);
}

std::optional<int64_t> parse_pg_timestamp_micros(std::string_view text) {
  auto ts = parse_pg_timestamp(text);
  if (!ts || !pg_timestamp_in_range(ts->date, ts->time_micros)) return std::nullopt;
  return local_micros(*ts);
}

std::optional<CivilDateTime> read_iso_time_of_day(std::string_view s) {
  if (s.size() < 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  auto h = parse_two_digits(s.substr(0, 2)), m = parse_two_digits(s.substr(3, 2)), sec = parse_two_digits(s.substr(6, 2));
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  uint32_t nanos = 0;
  if (s.size() > 8) {
    if (s[8] != '.') return std::nullopt;
    const std::string_view frac = s.substr(9);
    if (frac.empty() || frac.size() > 9 || !all_digits(frac)) return std::nullopt;
    for (char c : frac) nanos = nanos * 10 + static_cast<uint32_t>(c - '0');
    for (size_t i = frac.size(); i < 9; ++i) nanos *= 10;
  }
  CivilDateTime c;
  c.hour = static_cast<uint32_t>(*h);
  c.minute = static_cast<uint32_t>(*m);
  c.second = static_cast<uint32_t>(*sec);
  c.nanos = nanos;
  return c;
}

bool civil_valid(const CivilDateTime& c) {
  return c.year >= -9999 && c.year <= 9999 && c.month >= 1 && c.month <= 12 && c.day >= 1 &&
         c.day <= days_in_month(c.year, c.month) && c.hour <= 23 && c.minute <= 59 && c.second <= 59 &&
         c.nanos < 1000000000;
}

std::optional<CivilDateTime> read_iso_local_datetime(std::string_view s) {
  // [+-]YYYY...-MM-DD, then optionally "T" and a time of day.
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t ystart = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const size_t ylen = i - ystart;
  if (ylen < 4 || ylen > 5) return std::nullopt;
  int64_t year = 0;
  for (size_t k = ystart; k < i; ++k) year = year * 10 + (s[k] - '0');
  if (negative) year = -year;
  if (i + 6 > s.size() || s[i] != '-' || s[i + 3] != '-') return std::nullopt;
  auto m = parse_two_digits(s.substr(i + 1, 2)), d = parse_two_digits(s.substr(i + 4, 2));
  if (!m || !d) return std::nullopt;
  i += 6;
  CivilDateTime c;
  if (i < s.size()) {
    if (s[i] != 'T') return std::nullopt;
    auto t = read_iso_time_of_day(s.substr(i + 1));
    if (!t) return std::nullopt;
    c = *t;
  }
  if (year < -9999 || year > 9999) return std::nullopt;
  c.year = static_cast<int32_t>(year);
  c.month = static_cast<uint32_t>(*m);
  c.day = static_cast<uint32_t>(*d);
  if (!civil_valid(c)) return std::nullopt;
  return c;
}

int64_t civil_local_seconds(const CivilDateTime& c) {
  return days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600LL + c.minute * 60LL + c.second;
}

int32_t resolve_civil_offset(const TzHandle& zone, const CivilDateTime& c) {
  return zone.offset_for_local(civil_local_seconds(c));
}

std::optional<int64_t> parse_time_of_day(std::string_view text) {
  if (text.starts_with("24:00:00")) {
    const std::string_view rest = text.substr(8);
    if (rest.empty()) return kNanosPerDay;
    if (rest[0] != '.' || rest.size() < 2) return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c != '0') return std::nullopt;
    }
    return kNanosPerDay;
  }
  auto t = read_iso_time_of_day(text);
  if (!t) return std::nullopt;
  return (t->hour * 3600LL + t->minute * 60LL + t->second) * 1000000000LL + t->nanos;
}

std::optional<int32_t> parse_offset_suffix(std::string_view s) {
  if ((s.size() != 6 && s.size() != 9) || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
  auto h = parse_two_digits(s.substr(1, 2)), m = parse_two_digits(s.substr(4, 2));
  if (!h || !m || *m > 59) return std::nullopt;
  int sec = 0;
  if (s.size() == 9) {
    auto ss = parse_two_digits(s.substr(7, 2));
    if (s[6] != ':' || !ss || *ss > 59) return std::nullopt;
    sec = *ss;
  }
  const int32_t v = *h * 3600 + *m * 60 + sec;
  if (v > 93599) return std::nullopt;
  return s[0] == '-' ? -v : v;
}

std::optional<std::pair<std::string_view, int32_t>> split_offset_suffix(std::string_view text) {
  for (size_t i = text.size(); i-- > 1;) {
    if (text[i] != '+' && text[i] != '-') continue;
    if (auto off = parse_offset_suffix(text.substr(i))) return std::pair{text.substr(0, i), *off};
  }
  return std::nullopt;
}

std::optional<int64_t> timestamp_text_at_offset_to_utc(std::string_view text, int32_t offset) {
  auto ts = parse_pg_timestamp(text);
  if (!ts) return std::nullopt;
  const __int128 utc = static_cast<__int128>(local_micros(*ts)) - static_cast<__int128>(offset) * 1000000;
  if (!in_timestamp_range(utc)) return std::nullopt;
  return static_cast<int64_t>(utc);
}

std::optional<CivilDateTime> pg_timestamp_to_civil(const PgTimestamp& ts) {
  CivilDateTime c;
  c.year = static_cast<int32_t>(zone_year(ts.date.year));
  c.month = ts.date.month;
  c.day = ts.date.day;
  const int64_t secs = ts.time_micros / 1000000;
  c.hour = static_cast<uint32_t>(secs / 3600);
  c.minute = static_cast<uint32_t>(secs % 3600 / 60);
  c.second = static_cast<uint32_t>(secs % 60);
  c.nanos = static_cast<uint32_t>(ts.time_micros % 1000000 * 1000);
  if (!civil_valid(c)) return std::nullopt;
  return c;
}

int32_t local_offset_in_zone(const TzHandle& zone, const PgTimestamp& ts) {
  const int64_t year = zone_year(ts.date.year);
  const int64_t secs = days_from_civil(year, ts.date.month, ts.date.day) * 86400 + ts.time_micros / 1000000;
  return zone.offset_for_local(secs);
}

std::optional<int64_t> timestamp_text_to_utc_micros(std::string_view text, const TzHandle& zone) {
  auto ts = parse_pg_timestamp(text);
  if (!ts || !pg_timestamp_in_range(ts->date, ts->time_micros)) return std::nullopt;
  const int32_t offset = local_offset_in_zone(zone, *ts);
  const __int128 utc = static_cast<__int128>(local_micros(*ts)) - static_cast<__int128>(offset) * 1000000;
  if (!in_timestamp_range(utc)) return std::nullopt;
  return static_cast<int64_t>(utc);
}

std::optional<PgTimestamp> pg_date_fields(int64_t micros) {
  const int64_t days = floor_div(micros, kMicrosPerDay);
  const int64_t time = floor_mod(micros, kMicrosPerDay);
  const CivilDate c = civil_from_days(days + kEpoch2000Days);
  if (c.year < -4713 || (c.year == -4713 && c.month < 11)) return std::nullopt;
  return PgTimestamp{PgDate{static_cast<int32_t>(c.year), static_cast<uint8_t>(c.month), static_cast<uint8_t>(c.day)},
                     time};
}

std::optional<LocalTime> utc_micros_to_local(int64_t utc, const TzHandle& zone) {
  const __int128 unix_micros = static_cast<__int128>(utc) + kUnixMicrosAt2000;
  const __int128 unix_secs = unix_micros >= 0 ? unix_micros / 1000000 : -((-unix_micros + 999999) / 1000000);
  int32_t offset = 0;
  if (unix_secs >= -377705023201LL && unix_secs <= 253402207200LL) {
    offset = zone.offset_at(static_cast<int64_t>(unix_secs));
  } else {
    auto f = pg_date_fields(utc);
    if (!f) return std::nullopt;
    const int64_t year = zone_year(f->date.year);
    if (year < -32768) return std::nullopt;
    CivilDateTime c;
    c.year = static_cast<int32_t>(year);
    c.month = f->date.month;
    c.day = f->date.day;
    if (!civil_valid(c)) return std::nullopt;
    offset = zone.offset_at(civil_local_seconds(c) + f->time_micros / 1000000);
  }
  const __int128 local = static_cast<__int128>(utc) + static_cast<__int128>(offset) * 1000000;
  if (local > INT64_MAX || local < INT64_MIN) return std::nullopt;
  auto fields = pg_date_fields(static_cast<int64_t>(local));
  if (!fields) return std::nullopt;
  return LocalTime{*fields, offset};
}

std::optional<LocalTime> timestamptz_text_to_local(std::string_view text, const TzHandle& zone) {
  auto split = split_offset_suffix(text);
  if (!split) return std::nullopt;
  auto utc = timestamp_text_at_offset_to_utc(split->first, split->second);
  if (!utc) return std::nullopt;
  return utc_micros_to_local(*utc, zone);
}

std::optional<LocalTime> local_date_in_range(std::optional<LocalTime> t) {
  if (!t) return std::nullopt;
  const int64_t jd = julian_day(t->local.date.year, t->local.date.month, t->local.date.day);
  if (jd < 0 || jd > kJulianDayMax) return std::nullopt;
  return t;
}

std::optional<__int128> date_text_to_utc_micros(std::string_view text, DateTimeKind kind, const TzHandle& zone) {
  switch (kind) {
    case DateTimeKind::Date: {
      auto d = parse_pg_date(text);
      if (!d) return std::nullopt;
      const int32_t offset = local_offset_in_zone(zone, PgTimestamp{*d, 0});
      const int64_t days = julian_day(d->year, d->month, d->day) - 2451545;
      return static_cast<__int128>(days) * kMicrosPerDay - static_cast<__int128>(offset) * 1000000;
    }
    case DateTimeKind::Timestamp: {
      auto v = timestamp_text_to_utc_micros(text, zone);
      if (!v) return std::nullopt;
      return *v;
    }
    case DateTimeKind::TimestampTz: {
      auto split = split_offset_suffix(text);
      if (!split) return std::nullopt;
      auto v = timestamp_text_at_offset_to_utc(split->first, split->second);
      if (!v) return std::nullopt;
      return *v;
    }
    default:
      return std::nullopt;
  }
}

std::optional<OffsetTime> time_text_to_offset_time(std::string_view text, DateTimeKind kind, const TzHandle& zone,
                                                   const CivilDate& today) {
  if (kind == DateTimeKind::TimeTz) {
    auto split = split_offset_suffix(text);
    if (!split) return std::nullopt;
    auto t = parse_time_of_day(split->first);
    if (!t) return std::nullopt;
    return OffsetTime{*t, static_cast<int64_t>(split->second) * 1000000000};
  }
  if (kind != DateTimeKind::Time) return std::nullopt;
  auto t = parse_time_of_day(text);
  if (!t) return std::nullopt;
  int64_t days = days_from_civil(today.year, today.month, today.day);
  int64_t secs = *t / 1000000000;
  if (*t == kNanosPerDay) {
    ++days;
    secs = 0;
    if (civil_from_days(days).year > 9999) return std::nullopt;
  }
  const int32_t offset = zone.offset_for_local(days * 86400 + secs);
  return OffsetTime{*t, static_cast<int64_t>(offset) * 1000000000};
}

// ---- rendering -------------------------------------------------------------------

std::string render_offset(int32_t off) {
  std::string out(1, off < 0 ? '-' : '+');
  const int64_t s = off < 0 ? -static_cast<int64_t>(off) : off;
  out += two(s / 3600) + ":" + two(s % 3600 / 60);
  if (s % 60 != 0) out += ":" + two(s % 60);
  return out;
}

std::string render_year(int64_t year) {
  return year < 0 ? "-" + padded(-year, 4) : padded(year, 4);
}

std::string render_pg_date(const PgDate& d) { return render_year(d.year) + "-" + two(d.month) + "-" + two(d.day); }

std::string render_time_nanos(int64_t nanos) {
  const int64_t secs = nanos / 1000000000;
  std::string out = two(secs / 3600) + ":" + two(secs % 3600 / 60) + ":" + two(secs % 60);
  int64_t frac = nanos % 1000000000;
  if (frac != 0) {
    std::string f = padded(frac, 9);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

std::string render_time_micros(int64_t micros) { return render_time_nanos(micros * 1000); }

std::string render_pg_timestamp(const PgDate& d, int64_t time_micros) {
  return render_pg_date(d) + "T" + render_time_micros(time_micros);
}

std::string render_time_with_offset(int64_t micros, int32_t offset) {
  return render_time_micros(micros) + render_offset(offset);
}

std::string render_civil(const CivilDateTime& c, DateTimeKind kind, int32_t offset) {
  const std::string date = render_year(c.year) + "-" + two(c.month) + "-" + two(c.day);
  const std::string time =
      render_time_nanos((c.hour * 3600LL + c.minute * 60LL + c.second) * 1000000000LL + c.nanos);
  switch (kind) {
    case DateTimeKind::Date: return date;
    case DateTimeKind::Time: return time;
    case DateTimeKind::TimeTz: return time + render_offset(offset);
    case DateTimeKind::Timestamp: return date + "T" + time;
    case DateTimeKind::TimestampTz: return date + "T" + time + render_offset(offset);
  }
  return date;
}

Result<DateTimeValue, JsonPathError> apply_time_precision(const DateTimeValue& value, int precision) {
  const auto invalid = [&] { return JsonPathError::text(JsonPathError::Kind::InvalidDatetimeInput, value.text); };
  int64_t e = 1;
  for (int i = precision; i < 6; ++i) e *= 10;
  const int64_t h = e / 2;
  std::string_view text = value.text;
  std::string_view suffix;
  std::optional<int32_t> suffix_offset;
  if (auto split = split_offset_suffix(text)) {
    suffix = text.substr(split->first.size());
    suffix_offset = split->second;
    text = split->first;
  }
  const auto round_signed = [&](int64_t x) { return x >= 0 ? (x + h) / e * e : -((-x + h) / e * e); };
  switch (value.kind) {
    case DateTimeKind::Date:
      return value;
    case DateTimeKind::Time:
    case DateTimeKind::TimeTz: {
      auto t = parse_time_of_day(text);
      if (!t) return fail(invalid());
      const int64_t r = (*t / 1000 + h) / e * e;
      std::string out = r > kMicrosPerDay - 1 ? std::string("24:00:00") : render_time_micros(r);
      out += suffix;
      return DateTimeValue{out, value.kind};
    }
    case DateTimeKind::Timestamp:
    case DateTimeKind::TimestampTz: {
      if (!suffix_offset) {
        if (value.kind == DateTimeKind::TimestampTz) return fail(invalid());
        auto x = parse_pg_timestamp_micros(text);
        if (!x) return fail(invalid());
        const int64_t r = round_signed(*x);
        if (r < kTimestampMinMicros || r >= kTimestampEndMicros) return fail(invalid());
        auto f = pg_date_fields(r);
        if (!f) return fail(invalid());
        return DateTimeValue{render_pg_timestamp(f->date, f->time_micros), value.kind};
      }
      auto utc = timestamp_text_at_offset_to_utc(text, *suffix_offset);
      if (!utc) return fail(invalid());
      const int64_t r = round_signed(*utc);
      if (r < kTimestampMinMicros || r >= kTimestampEndMicros) return fail(invalid());
      auto fixed = TzHandle::fixed(*suffix_offset);
      if (!fixed) return fail(invalid());
      auto local = utc_micros_to_local(r, *fixed);
      if (!local) return fail(invalid());
      return DateTimeValue{render_pg_timestamp(local->local.date, local->local.time_micros) + std::string(suffix),
                           value.kind};
    }
  }
  return value;
}

std::optional<std::string> zone_offset_suffix(const TzHandle& zone, const CivilDate& today, std::string_view text) {
  if (auto ts = parse_pg_timestamp(text)) return render_offset(local_offset_in_zone(zone, *ts));
  if (auto d = parse_pg_date(text)) return render_offset(local_offset_in_zone(zone, PgTimestamp{*d, 0}));
  std::optional<CivilDateTime> c = read_iso_local_datetime(text);
  if (!c) {
    if (auto t = read_iso_time_of_day(text)) {
      c = *t;
      c->year = static_cast<int32_t>(today.year);
      c->month = today.month;
      c->day = today.day;
    }
  }
  if (!c) return std::nullopt;
  return render_offset(resolve_civil_offset(zone, *c));
}

std::optional<std::string> format_date_as_timestamp(std::string_view date, const TzHandle& zone,
                                                    std::string_view offset) {
  auto d = parse_pg_date(date);
  if (!d || !pg_timestamp_in_range(*d, 0)) return std::nullopt;
  const int32_t off = local_offset_in_zone(zone, PgTimestamp{*d, 0});
  const __int128 utc = static_cast<__int128>(local_micros(PgTimestamp{*d, 0})) - static_cast<__int128>(off) * 1000000;
  if (utc < kTimestampMinMicros || utc >= kTimestampEndMicros) return std::nullopt;
  return std::string(date) + "T00:00:00" + std::string(offset);
}

std::string append_offset_suffix(std::string_view time, std::string_view offset) {
  return std::string(time) + std::string(offset);
}

std::optional<std::string> timestamp_with_offset_suffix(std::string_view ts, const TzHandle& zone,
                                                        std::string_view offset) {
  if (!timestamp_text_to_utc_micros(ts, zone)) return std::nullopt;
  return std::string(ts) + std::string(offset);
}

Result<void, JsonPathError> require_tz_usage(bool allowed, DateTimeKind target) {
  if (allowed) return {};
  return fail(JsonPathError::text(JsonPathError::Kind::TimeZoneRequired, "timestamptz", kind_name(target)));
}

}  // namespace dz::jsonpath
