// Proleptic Gregorian calendar arithmetic with astronomical year numbering
// (year 0 is 1 BC). Pure integer functions, valid far beyond any range the
// engine accepts, so callers can check ranges on the results.
#pragma once

#include <cstdint>

namespace dz::datetime {

struct CivilDate {
  int64_t year = 1970;
  uint32_t month = 1;  // 1..12
  uint32_t day = 1;    // 1..31
};

constexpr bool is_leap_year(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr uint32_t days_in_month(int64_t year, uint32_t month) {
  constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return month >= 1 && month <= 12 ? kDays[month - 1] : 0;
}

// Days since 1970-01-01 (negative before). Eras of 400 years (146,097 days)
// counted from 0000-03-01 so that the leap day falls at the end of a year.
constexpr int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (static_cast<int64_t>(m) + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(d) - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const uint32_t d = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const uint32_t m = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{era * 400 + yoe + (m <= 2 ? 1 : 0), m, d};
}

// Floor division and the matching non-negative remainder.
constexpr int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

}  // namespace dz::datetime
