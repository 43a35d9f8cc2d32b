// The evaluator's CAST, which the populate functions apply to member values.
// The evaluator sits above this library and installs it at start-up.
#pragma once

#include "base/result.hpp"
#include "sql/types/data_type.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

using JsonCastFn = Result<Value, SqlError> (*)(const Value& value, const DataType& target);

// Call once at start-up, before any statement runs.
void install_json_cast(JsonCastFn cast);

// The installed cast; Unsupported "cast to {}" when none is installed.
Result<Value, SqlError> json_cast_value(const Value& value, const DataType& target);

}  // namespace dz::sql
