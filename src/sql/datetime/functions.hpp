// The calendar routines behind the date/time built-ins: AGE, STRFTIME,
// TIMEDIFF, the MAKE_* builders, the JUSTIFY rules, precision rounding and
// the zoned rendering of AT_TIMEZONE.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// a - b in calendar terms (months, borrowed days, microseconds).
Result<Interval, SqlError> timestamp_age(int64_t a, int64_t b);
// The TIMEDIFF text "+DDDD-00-00 HH:MM:SS.ffffff".
Result<std::string, SqlError> timediff_text(int64_t a, int64_t b);
// STRFTIME of a TIME, DATE or TIMESTAMP.
Result<Value, SqlError> strftime_value(std::string_view format, const Value& v);

// MAKE_DATE / MAKE_TIME field checks; `fn` names the function in messages.
Result<int32_t, SqlError> build_date(std::string_view fn, int64_t year, int64_t month, int64_t day);
Result<int64_t, SqlError> build_time(std::string_view fn, int64_t hour, int64_t minute, const Value& seconds);
Result<int64_t, SqlError> combine_date_time(int32_t days, int64_t micros);

Result<Interval, SqlError> justify_days(const Interval& iv);
Result<Interval, SqlError> justify_hours(const Interval& iv);
Result<Interval, SqlError> justify_interval(const Interval& iv);

// Rounds microseconds to `precision` (0..6) decimal digits, halves away from
// zero.
Result<int64_t, SqlError> round_to_precision(int64_t micros, uint64_t precision);

// AT_TIMEZONE: the local date-time in the zone with its UTC offset.
Result<std::string, SqlError> format_timestamp_in_zone(int64_t ts, std::string_view zone_text);

}  // namespace dz::sql
