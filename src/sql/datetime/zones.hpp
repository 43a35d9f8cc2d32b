// Time-zone texts, the thread's date/time session zone, the statement clock
// and the breakdown of instants into local date and time of day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "datetime/tz_handle.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// An IANA name, "Z", "UTC" or an ISO-8601 offset; InvalidTimezone otherwise.
Result<datetime::TzHandle, SqlError> parse_time_zone(std::string_view text);
// A fixed offset strictly inside +-16 hours.
Result<datetime::TzHandle, SqlError> fixed_offset_time_zone(int32_t seconds);

// ---- per-thread slots ----

// The date/time session slot: the zone that local date/time work uses; empty
// means UTC. Replacing it drops the previous handle.
void set_datetime_session_time_zone(std::optional<datetime::TzHandle> zone);
const std::optional<datetime::TzHandle>& datetime_session_time_zone();

// The statement clock slot (microseconds since the epoch) and the statement
// timestamp slot; empty means the wall clock.
void set_statement_clock(std::optional<int64_t> micros);
std::optional<int64_t> statement_clock_slot();
void set_statement_timestamp(std::optional<int64_t> micros);
std::optional<int64_t> statement_timestamp_slot();

// Whole seconds times 1,000,000 plus nanoseconds / 1000.
int64_t wall_clock_micros();
// The statement clock slot, else the wall clock.
int64_t statement_clock_now();

// ---- local breakdown ----

struct LocalParts {
  int64_t days = 0;    // days since 1970-01-01 in the zone
  int64_t micros = 0;  // 0 .. one day - 1
};

// The instant's local date and time of day in `zone`; InvalidTimestampLiteral
// when the instant lies outside the representable range.
Result<LocalParts, SqlError> local_parts_in_zone(int64_t micros, const datetime::TzHandle& zone);
// The same in the thread's session zone (UTC when none).
Result<LocalParts, SqlError> local_date_time_parts(int64_t micros);

// The statement clock broken down in the session zone.
Result<int32_t, SqlError> current_local_date();
Result<int64_t, SqlError> current_local_time();
Result<int64_t, SqlError> current_local_timestamp();

// The reason text for an instant outside the representable range.
std::string instant_range_reason(int64_t micros);

// Resolves a local (wall-clock) second count to UTC seconds: a time in a gap
// moves forward by the gap, a time in a fold takes the earlier instant.
int64_t local_to_utc_seconds(const datetime::TzHandle& zone, int64_t local_seconds);

}  // namespace dz::sql
