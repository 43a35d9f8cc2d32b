// Readers of TIME, DATE, TIMESTAMP and INTERVAL literal texts, and the
// DATE-to-TIMESTAMP widening.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// Microseconds since midnight, 0 .. 86,400,000,000.
Result<int64_t, SqlError> parse_time_literal(std::string_view text);
// Days since 1970-01-01; "infinity" and "-infinity" give the two markers.
Result<int32_t, SqlError> parse_date_literal(std::string_view text);
// Microseconds since the epoch, converted to UTC when the text names an
// offset or a zone.
Result<int64_t, SqlError> parse_timestamp_literal(std::string_view text);
// ISO 8601 durations and the verbose "1 year 2 mons 04:05:06 ago" form.
Result<Interval, SqlError> parse_interval_literal(std::string_view text);

// A DATE's midnight; infinities map to infinities.
Result<int64_t, SqlError> date_to_timestamp(int32_t days);

}  // namespace dz::sql
