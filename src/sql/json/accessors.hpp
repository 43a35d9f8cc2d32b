// Built-in functions that inspect one JSON or JSONB value. The dispatch
// checks argument counts and NULL arguments before calling them; every
// handler reads the cancel flag on entry and again after building its result.
#pragma once

#include <span>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/types/data_type.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// JSON_EXTRACT(doc, '$.a[0]'): TEXT, or NULL for nothing or a JSON null.
Result<Value, SqlError> json_extract_fn(const Value& doc, const Value& path, const CancelFlag* flag);

// The JSON(B)_EXTRACT_PATH(_TEXT) family: args are the document and then the
// keys (at least the document). The result is `result_type` (JSON or JSONB),
// or TEXT when `as_text`.
Result<Value, SqlError> json_extract_path_fn(std::span<const Value> args, const CancelFlag* flag,
                                             const DataType& result_type, bool as_text);

Result<Value, SqlError> json_object_length_fn(const Value& doc, const CancelFlag* flag);
Result<Value, SqlError> json_array_length_fn(const Value& doc, const CancelFlag* flag);
Result<Value, SqlError> json_typeof_fn(const Value& doc, const CancelFlag* flag);
Result<Value, SqlError> json_pretty_fn(const Value& doc, const CancelFlag* flag);
Result<Value, SqlError> json_valid_fn(const Value& v, const CancelFlag* flag);

}  // namespace dz::sql
