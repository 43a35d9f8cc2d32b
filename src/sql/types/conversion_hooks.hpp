// The conversions of `Value::coerce_to` that belong to libraries above this
// one: the evaluator's text form and literal parsers, and the JSON codec. Each
// installs its routines once at start-up; until a routine is installed, the
// conversions that need it give nothing (a refusal, never a wrong value).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

struct ValueConversionHooks {
  // The text form of a value (TIME, DATE, TIMESTAMP and INTERVAL use it here).
  Result<std::string, SqlError> (*format_text)(const Value&) = nullptr;
  Result<Value, SqlError> (*parse_time_literal)(std::string_view) = nullptr;
  Result<Value, SqlError> (*parse_date_literal)(std::string_view) = nullptr;
  Result<Value, SqlError> (*parse_timestamp_literal)(std::string_view) = nullptr;
  Result<Value, SqlError> (*parse_interval_literal)(std::string_view) = nullptr;
  // Checks that a text is JSON; the value keeps the text as written.
  Result<Value, SqlError> (*parse_json_literal)(std::string_view) = nullptr;
  // JSON text to a JSONB value.
  Result<Value, SqlError> (*parse_jsonb_literal)(std::string_view) = nullptr;
  // JSONB bytes to their compact JSON text.
  Result<std::string, SqlError> (*jsonb_to_text)(std::span<const uint8_t>) = nullptr;
  // DATE days to TIMESTAMP microseconds at midnight, infinities kept.
  Result<int64_t, SqlError> (*date_to_timestamp)(int32_t) = nullptr;
};

// Installs the routines that are set in `hooks`, keeping the others. Call at
// start-up, before any statement runs.
void install_value_conversion_hooks(const ValueConversionHooks& hooks);
const ValueConversionHooks& value_conversion_hooks();

}  // namespace dz::sql
