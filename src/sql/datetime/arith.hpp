// Date/time arithmetic of the binary operators: days on dates, intervals on
// times, dates and timestamps, and interval algebra.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

SqlError interval_out_of_range();

Result<int32_t, SqlError> date_add_days(int32_t date, int64_t n);
Result<int32_t, SqlError> date_sub_days(int32_t date, int64_t n);
Result<int64_t, SqlError> date_diff_days(int32_t a, int32_t b);
Result<int64_t, SqlError> time_add_interval(int64_t time, const Interval& iv);
Result<Interval, SqlError> interval_neg(const Interval& iv);
Result<int64_t, SqlError> timestamp_add_interval(int64_t ts, int32_t months, int32_t days, int64_t micros);
Result<int64_t, SqlError> date_add_interval(int32_t date, const Interval& iv);
// a - b as (0 months, whole days truncated toward zero, the rest).
Result<Interval, SqlError> timestamp_diff(int64_t a, int64_t b);
Result<Interval, SqlError> interval_add(const Interval& a, const Interval& b);
Result<Interval, SqlError> interval_sub(const Interval& a, const Interval& b);
Result<Interval, SqlError> interval_mul_int(const Interval& iv, int64_t n);
Result<Interval, SqlError> interval_mul_div(const Interval& iv, double f, bool divide);
// The same over parts given as doubles, which may lie outside an interval's
// field ranges (totals of many intervals before their average is taken).
Result<Interval, SqlError> interval_parts_mul_div(double months, double days, double micros, double f, bool divide);

}  // namespace dz::sql
