// EXTRACT (DATE_PART) and DATE_TRUNC over TIME, DATE, TIMESTAMP and INTERVAL.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// One field of a temporal value; the field text is trimmed and lower-cased.
Result<Value, SqlError> extract_field(std::string_view field, const Value& v);
// The value rounded down to a unit, of the value's own kind.
Result<Value, SqlError> date_trunc_value(std::string_view unit, const Value& v);
// TIMESTAMP truncation in a named zone (the local calendar of that zone).
Result<Value, SqlError> date_trunc_in_zone(std::string_view unit, int64_t ts, std::string_view zone_text);

// Calendar truncation of a day number (week, month, quarter, year, decade,
// century, millennium; finer units keep the day).
Result<int32_t, SqlError> date_trunc_date(std::string_view lower_unit, int32_t days);
Result<int64_t, SqlError> date_trunc_timestamp(std::string_view lower_unit, int64_t ts);

}  // namespace dz::sql
