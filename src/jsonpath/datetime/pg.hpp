// Path datetime values in PostgreSQL's ranges: strict readers of canonical
// texts, conversion to microsecond keys, zone placement and the renderers.
// Every function is pure; absence means the text is outside the grammar or
// the range, and callers decide what that means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "datetime/civil.hpp"
#include "datetime/tz_handle.hpp"
#include "jsonpath/datetime/value.hpp"
#include "jsonpath/error.hpp"

namespace dz::jsonpath {

using datetime::CivilDate;
using datetime::TzHandle;

struct PgDate {
  int32_t year = 2000;  // astronomical: 0 is 1 BC
  uint8_t month = 1;
  uint8_t day = 1;
};

struct PgTimestamp {
  PgDate date;
  int64_t time_micros = 0;  // since local midnight
};

// A civil date-time as the date/time library builds it (years -9999..9999).
struct CivilDateTime {
  int32_t year = 1970;
  uint32_t month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0;
};

inline constexpr int64_t kTimestampMinMicros = -211813488000000000;
inline constexpr int64_t kTimestampEndMicros = 9223371331200000000;
inline constexpr int64_t kJulianDayMax = 2147483493;
inline constexpr int64_t kMicrosPerDay = 86400000000;
inline constexpr int64_t kNanosPerDay = 86400000000000;

struct DateFields {
  int64_t year = 0;
  int month = 0;
  int day = 0;
};

std::optional<DateFields> parse_date_fields(std::string_view text);
std::optional<PgDate> parse_pg_date(std::string_view text);
std::optional<PgTimestamp> parse_pg_timestamp(std::string_view text);
std::optional<int64_t> parse_pg_timestamp_micros(std::string_view text);
bool pg_timestamp_in_range(const PgDate& date, int64_t time_micros);
std::optional<int64_t> parse_time_of_day(std::string_view text);  // nanoseconds, up to 24:00:00
std::optional<int32_t> parse_offset_suffix(std::string_view text);
std::optional<int> parse_two_digits(std::string_view two);
// Splits "...+05:30" at the rightmost sign (index 1 or later) whose suffix is
// an offset: the local part and the offset.
std::optional<std::pair<std::string_view, int32_t>> split_offset_suffix(std::string_view text);

int64_t julian_day(int64_t year, int month, int day);
int64_t local_micros(const PgTimestamp& ts);  // since 2000-01-01 local; validated values only
std::optional<int64_t> timestamp_text_at_offset_to_utc(std::string_view text, int32_t offset);
std::optional<int64_t> timestamp_text_to_utc_micros(std::string_view text, const TzHandle& zone);
int32_t local_offset_in_zone(const TzHandle& zone, const PgTimestamp& ts);
std::optional<CivilDateTime> pg_timestamp_to_civil(const PgTimestamp& ts);
std::optional<PgTimestamp> pg_date_fields(int64_t micros);
struct LocalTime {
  PgTimestamp local;
  int32_t offset = 0;
};
std::optional<LocalTime> utc_micros_to_local(int64_t utc_micros, const TzHandle& zone);
std::optional<LocalTime> timestamptz_text_to_local(std::string_view text, const TzHandle& zone);
std::optional<LocalTime> local_date_in_range(std::optional<LocalTime> t);
std::optional<__int128> date_text_to_utc_micros(std::string_view text, DateTimeKind kind, const TzHandle& zone);
struct OffsetTime {
  int64_t nanos = 0;
  int64_t offset_nanos = 0;
};
std::optional<OffsetTime> time_text_to_offset_time(std::string_view text, DateTimeKind kind, const TzHandle& zone,
                                                   const CivilDate& today);

// The date/time library's own readers: an ISO 8601 date with an optional
// "T" and time of day, and a time of day alone.
bool civil_valid(const CivilDateTime& c);
std::optional<CivilDateTime> read_iso_local_datetime(std::string_view text);
std::optional<CivilDateTime> read_iso_time_of_day(std::string_view text);
int32_t resolve_civil_offset(const TzHandle& zone, const CivilDateTime& c);
int64_t civil_local_seconds(const CivilDateTime& c);

// ---- rendering
std::string render_offset(int32_t offset_seconds);
std::string render_year(int64_t year);
std::string render_pg_date(const PgDate& date);
std::string render_time_nanos(int64_t nanos);
std::string render_time_micros(int64_t micros);
std::string render_pg_timestamp(const PgDate& date, int64_t time_micros);
std::string render_time_with_offset(int64_t micros, int32_t offset_seconds);
std::string render_civil(const CivilDateTime& c, DateTimeKind kind, int32_t offset_seconds);

Result<DateTimeValue, JsonPathError> apply_time_precision(const DateTimeValue& value, int precision);
std::optional<std::string> zone_offset_suffix(const TzHandle& zone, const CivilDate& today, std::string_view text);
std::optional<std::string> format_date_as_timestamp(std::string_view date, const TzHandle& zone,
                                                    std::string_view offset);
std::string append_offset_suffix(std::string_view time, std::string_view offset);
std::optional<std::string> timestamp_with_offset_suffix(std::string_view ts, const TzHandle& zone,
                                                        std::string_view offset);
Result<void, JsonPathError> require_tz_usage(bool allowed, DateTimeKind target);

}  // namespace dz::jsonpath
