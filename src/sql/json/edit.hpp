// Operators that build a new document from old ones: `||`, `-` and `#-`.
#pragma once

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// `||` with at least one JSON or JSONB operand: arrays concatenated, objects
// merged (the right side wins), anything else wrapped into an array. JSONB
// when either operand is JSONB, else JSON.
Result<Value, SqlError> json_concat(const Value& left, const Value& right, const CancelFlag* flag);

// `-`: removes an object member (TEXT), the matching string elements of an
// array (TEXT) or an array element (INTEGER, negative from the end). The
// result has the left operand's type.
Result<Value, SqlError> json_subtract(const Value& left, const Value& right, const CancelFlag* flag);

// `#-`: removes the value at a path (any path argument form).
Result<Value, SqlError> json_delete_path(const Value& left, const Value& path, const CancelFlag* flag);

}  // namespace dz::sql
