#include "datetime/posix_rule.hpp"

#include <cctype>
#include <fstream>
#include <iterator>

#include "datetime/civil.hpp"

namespace dz::datetime {
namespace {

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
};

std::optional<std::string> read_abbrev(Cursor& c) {
  std::string out;
  if (c.peek() == '<') {
    ++c.i;
    while (!c.done() && c.peek() != '>') out.push_back(c.s[c.i++]);
    if (c.done()) return std::nullopt;
    ++c.i;
  } else {
    while (!c.done() && std::isalpha(static_cast<unsigned char>(c.peek()))) out.push_back(c.s[c.i++]);
  }
  if (out.size() < 3) return std::nullopt;
  return out;
}

std::optional<int32_t> read_number(Cursor& c, int32_t max) {
  if (!std::isdigit(static_cast<unsigned char>(c.peek()))) return std::nullopt;
  int32_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(c.peek()))) {
    v = v * 10 + (c.s[c.i++] - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// [+-]hh[:mm[:ss]] as seconds, sign as written.
std::optional<int32_t> read_hms(Cursor& c) {
  int32_t sign = 1;
  if (c.peek() == '+' || c.peek() == '-') sign = c.s[c.i++] == '-' ? -1 : 1;
  auto h = read_number(c, 167);
  if (!h) return std::nullopt;
  int32_t total = *h * 3600;
  for (int32_t mult : {60, 1}) {
    if (c.peek() != ':') break;
    ++c.i;
    auto v = read_number(c, 59);
    if (!v) return std::nullopt;
    total += *v * mult;
  }
  return sign * total;
}

std::optional<PosixRule::Date> read_date(Cursor& c) {
  PosixRule::Date d;
  if (c.peek() == 'J') {
    ++c.i;
    auto n = read_number(c, 365);
    if (!n || *n < 1) return std::nullopt;
    d.form = PosixRule::Date::Form::Julian1;
    d.day = *n;
  } else if (c.peek() == 'M') {
    ++c.i;
    auto m = read_number(c, 12);
    if (!m || *m < 1 || c.peek() != '.') return std::nullopt;
    ++c.i;
    auto w = read_number(c, 5);
    if (!w || *w < 1 || c.peek() != '.') return std::nullopt;
    ++c.i;
    auto wd = read_number(c, 6);
    if (!wd) return std::nullopt;
    d.form = PosixRule::Date::Form::MonthWeekDay;
    d.month = *m;
    d.week = *w;
    d.day = *wd;
  } else {
    auto n = read_number(c, 365);
    if (!n) return std::nullopt;
    d.form = PosixRule::Date::Form::Julian0;
    d.day = *n;
  }
  if (c.peek() == '/') {
    ++c.i;
    auto t = read_hms(c);
    if (!t) return std::nullopt;
    d.time = *t;
  }
  return d;
}

// Local midnight of the rule's day in `year`, as days since 1970-01-01.
int64_t rule_day(const PosixRule::Date& d, int64_t year) {
  switch (d.form) {
    case PosixRule::Date::Form::Julian1: {
      // February 29 is never counted.
      int64_t n = d.day;
      if (is_leap_year(year) && n >= 60) ++n;
      return days_from_civil(year, 1, 1) + n - 1;
    }
    case PosixRule::Date::Form::Julian0:
      return days_from_civil(year, 1, 1) + d.day;
    case PosixRule::Date::Form::MonthWeekDay: {
      const int64_t first = days_from_civil(year, static_cast<uint32_t>(d.month), 1);
      const int64_t first_wd = floor_mod(first + 4, 7);  // 1970-01-01 was a Thursday
      int64_t day = first + floor_mod(d.day - first_wd, 7) + 7 * (d.week - 1);
      const int64_t month_end = first + days_in_month(year, static_cast<uint32_t>(d.month));
      while (day >= month_end) day -= 7;
      return day;
    }
  }
  return 0;
}

}  // namespace

std::optional<PosixRule> PosixRule::parse(std::string_view text) {
  Cursor c{text};
  PosixRule r;
  auto std_name = read_abbrev(c);
  if (!std_name) return std::nullopt;
  r.std_abbrev = *std_name;
  auto std_off = read_hms(c);
  if (!std_off) return std::nullopt;
  r.std_offset = -*std_off;  // POSIX counts west of UTC as positive
  if (c.done()) return r;
  auto dst_name = read_abbrev(c);
  if (!dst_name) return std::nullopt;
  r.dst_abbrev = *dst_name;
  r.dst_offset = r.std_offset + 3600;
  if (c.peek() != ',' && !c.done()) {
    auto dst_off = read_hms(c);
    if (!dst_off) return std::nullopt;
    r.dst_offset = -*dst_off;
  }
  if (c.done()) return std::nullopt;  // a daylight name needs its rules
  if (c.peek() != ',') return std::nullopt;
  ++c.i;
  auto start = read_date(c);
  if (!start || c.peek() != ',') return std::nullopt;
  ++c.i;
  auto end = read_date(c);
  if (!end || !c.done()) return std::nullopt;
  r.start = *start;
  r.end = *end;
  r.has_rules = true;
  return r;
}

int64_t PosixRule::dst_start_utc(int64_t year) const {
  return rule_day(start, year) * 86400 + start.time - std_offset;
}

int64_t PosixRule::dst_end_utc(int64_t year) const {
  return rule_day(end, year) * 86400 + end.time - dst_offset;
}

std::optional<std::string> read_zone_file_footer(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 2 || data.back() != '\n') return std::nullopt;
  const size_t start = data.rfind('\n', data.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  return data.substr(start + 1, data.size() - start - 2);
}

}  // namespace dz::datetime
