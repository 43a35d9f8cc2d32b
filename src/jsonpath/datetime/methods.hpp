// What the evaluator needs of path datetime values: comparing two of them and
// the datetime item methods.
#pragma once

#include <compare>
#include <optional>

#include "base/result.hpp"
#include "datetime/civil.hpp"
#include "datetime/tz_handle.hpp"
#include "json/json_value.hpp"
#include "jsonpath/ast.hpp"
#include "jsonpath/datetime/value.hpp"
#include "jsonpath/error.hpp"

namespace dz::jsonpath {

struct DatetimeEnv {
  const datetime::TzHandle* zone = nullptr;
  datetime::CivilDate today;
  bool tz_allowed = false;
};

// The order of two datetime values; absent when they do not compare
// (unknown); the time-zone error for mixed zoned and zone-less kinds when
// time-zone use is not allowed.
Result<std::optional<std::strong_ordering>, JsonPathError> compare_datetime_values(const DateTimeValue& l,
                                                                                  const DateTimeValue& r,
                                                                                  const DatetimeEnv& env);

// .datetime(), .datetime(template), .date(), .time(), .time_tz(),
// .timestamp() and .timestamp_tz() on one item (`json` null for a datetime
// item).
Result<DateTimeValue, JsonPathError> eval_datetime_method(const ItemMethod& m, const json::JsonValue* json,
                                                          const DatetimeEnv& env);

}  // namespace dz::jsonpath
