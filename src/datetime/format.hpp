// The text forms of the SQL date/time payloads, shared by value rendering
// and by the host bindings (which hand out text where the host's own date
// types cannot hold a value).
#pragma once

#include <cstdint>
#include <string>

namespace dz::datetime {

inline constexpr int32_t kDateNegInfinity = INT32_MIN;
inline constexpr int32_t kDatePosInfinity = INT32_MAX;
inline constexpr int64_t kTimestampNegInfinity = INT64_MIN;
inline constexpr int64_t kTimestampPosInfinity = INT64_MAX;
inline constexpr int64_t kMicrosPerDay = 86'400'000'000;

// "HH:MM:SS" plus ".ffffff" when the microseconds are not zero; a full day
// prints "24:00:00".
std::string format_time(int64_t micros);
// "YYYY-MM-DD" (at least four year digits), " BC" for years before 1,
// "infinity" / "-infinity" for the two infinity values.
std::string format_date(int32_t days);
// Date and time of day; " BC" goes after the time.
std::string format_timestamp(int64_t micros);
// "1 year 2 mons 3 days 04:05:06"; all zero prints "00:00:00".
std::string format_interval(int32_t months, int32_t days, int64_t micros);

// Days since 1970-01-01 of a valid Gregorian date (month 1..12, day within
// the month), or false.
bool validate_civil_date(int64_t year, uint32_t month, uint32_t day, int64_t& days_out);

}  // namespace dz::datetime
