#include "datetime/format.hpp"

#include <cstdio>

#include "datetime/civil.hpp"

namespace dz::datetime {

namespace {

void append_two(std::string& out, int64_t v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// hours (at least two digits), minutes and seconds, then the fraction.
void append_clock(std::string& out, uint64_t micros) {
  const uint64_t hours = micros / 3'600'000'000ull;
  const uint64_t rest = micros % 3'600'000'000ull;
  std::string h = std::to_string(hours);
  if (h.size() < 2) out += '0';
  out += h;
  out += ':';
  append_two(out, static_cast<int64_t>(rest / 60'000'000));
  out += ':';
  append_two(out, static_cast<int64_t>(rest / 1'000'000 % 60));
  const uint64_t frac = rest % 1'000'000;
  if (frac != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%06llu", static_cast<unsigned long long>(frac));
    out += buf;
  }
}

const char* plural(int64_t n) { return n == 1 || n == -1 ? "" : "s"; }

}  // namespace

std::string format_time(int64_t micros) {
  if (micros == kMicrosPerDay) return "24:00:00";
  std::string out;
  append_clock(out, static_cast<uint64_t>(micros));
  return out;
}

std::string format_date(int32_t days) {
  if (days == kDateNegInfinity) return "-infinity";
  if (days == kDatePosInfinity) return "infinity";
  CivilDate c = civil_from_days(days);
  const bool bc = c.year <= 0;
  const int64_t year = bc ? 1 - c.year : c.year;
  std::string y = std::to_string(year);
  std::string out(y.size() < 4 ? 4 - y.size() : 0, '0');
  out += y;
  out += '-';
  append_two(out, c.month);
  out += '-';
  append_two(out, c.day);
  if (bc) out += " BC";
  return out;
}

std::string format_timestamp(int64_t micros) {
  if (micros == kTimestampNegInfinity) return "-infinity";
  if (micros == kTimestampPosInfinity) return "infinity";
  const int64_t days = floor_div(micros, kMicrosPerDay);
  const int64_t tod = micros - days * kMicrosPerDay;
  std::string date = format_date(static_cast<int32_t>(days));
  std::string time = format_time(tod);
  constexpr std::string_view kBc = " BC";
  if (date.ends_with(kBc)) return date.substr(0, date.size() - kBc.size()) + " " + time + " BC";
  return date + " " + time;
}

std::string format_interval(int32_t months, int32_t days, int64_t micros) {
  if (months == 0 && days == 0 && micros == 0) return "00:00:00";
  std::string out;
  auto part = [&](int64_t n, const char* unit) {
    if (!out.empty()) out += ' ';
    out += std::to_string(n) + " " + unit + plural(n);
  };
  if (months != 0) {
    const int64_t years = months / 12, rest = months % 12;
    if (years != 0) part(years, "year");
    if (rest != 0) part(rest, "mon");
  }
  if (days != 0) part(days, "day");
  if (micros != 0) {
    if (!out.empty()) out += ' ';
    if (micros < 0) out += '-';
    const uint64_t mag = micros < 0 ? 0 - static_cast<uint64_t>(micros) : static_cast<uint64_t>(micros);
    append_clock(out, mag);
  }
  return out;
}

bool validate_civil_date(int64_t year, uint32_t month, uint32_t day, int64_t& days_out) {
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  days_out = days_from_civil(year, month, day);
  return true;
}

}  // namespace dz::datetime
