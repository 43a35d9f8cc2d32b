// The strptime-style reader behind the date/time literals: a format made of
// %Y, %m, %d, %H, %M, %S, %.f (an optional point and one to nine digits)
// and literal characters, matched against the whole text.
#pragma once

#include <cstdint>
#include <string_view>

namespace dz::sql::dt {

struct CivilFields {
  int64_t year = 1970;
  uint32_t month = 1, day = 1;
  uint32_t hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
};

// Reasons the reader gives when a text does not match.
inline constexpr const char* kReasonInvalid = "input contains invalid characters";
inline constexpr const char* kReasonShort = "premature end of input";
inline constexpr const char* kReasonTrailing = "trailing input";
inline constexpr const char* kReasonRange = "input is out of range";

// Fills `out` and returns nullptr when `text` matches `format` whole (field
// ranges checked: month 1..12, day 1..31, hour 0..23, minute and second
// 0..59); otherwise returns the reason.
const char* scan_civil(std::string_view text, std::string_view format, CivilFields& out);

// Whether the day exists in its month and the year lies in -9999..9999.
bool literal_date_in_range(const CivilFields& f);

// Days since 1970-01-01 of the fields' date.
int64_t civil_days(const CivilFields& f);

// The microseconds since midnight of the fields' time, the fraction rounded
// to microseconds with ties to even.
int64_t civil_time_micros(const CivilFields& f);

// A nanosecond fraction rounded to microseconds, ties to even.
int64_t round_nanos_to_micros(uint32_t nanos);

}  // namespace dz::sql::dt
