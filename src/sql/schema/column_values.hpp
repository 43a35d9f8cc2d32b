// The conversion of a value to its column's declared type before storage.
// STRICT tables convert only without loss; other tables use the implicit
// conversion of Value::coerce_to, which truncates and saturates.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "sql/types/data_type.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// The lossless conversion of STRICT tables; nothing when it would lose
// information or is not defined. NULL stays NULL.
std::optional<Value> convert_value_to_type(Value v, const DataType& target);

// `type` carries the VECTOR dimension. TypeMismatch names the column type and
// the value's own type; JSON text that a JSONB column cannot hold (U+0000)
// fails with that reason instead.
Result<Value, SqlError> coerce_to_column_type(Value v, const DataType& type, bool strict);

}  // namespace dz::sql
