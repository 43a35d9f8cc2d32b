// Built-in functions that build documents from SQL values or change one:
// JSON_OBJECT, TO_JSON(B), JSON(B)_BUILD_ARRAY, JSON(B)_BUILD_OBJECT,
// JSON(B)_INSERT, JSON(B)_SET and JSON(B)_STRIP_NULLS. The dispatch checks
// argument counts and NULLs first; `target` is JSON or JSONB by the name.
#pragma once

#include <span>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"
#include "sql/json/cancel_probe.hpp"
#include "sql/json/path_arg.hpp"
#include "sql/types/data_type.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

using json::JsonValue;

// Any SQL value as a document: JSON and JSONB values embed their document,
// ARRAYs and VECTORs become arrays, BLOBs lower-case hex strings, date/time
// and text-search values their display text.
Result<JsonValue, SqlError> value_to_json_tree(const Value& v, CancelProbe& probe);

Result<Value, SqlError> json_object_fn(std::span<const Value> args, const CancelFlag* flag);
Result<Value, SqlError> to_json_fn(const Value& v, const DataType& target, const CancelFlag* flag);
Result<Value, SqlError> json_build_array_fn(std::span<const Value> args, const DataType& target,
                                            const CancelFlag* flag);
Result<Value, SqlError> json_build_object_fn(std::span<const Value> args, const DataType& target,
                                             const CancelFlag* flag);
Result<Value, SqlError> json_insert_fn(const Value& doc, const Value& path, const Value& new_value,
                                       bool insert_after, const DataType& target, const CancelFlag* flag);
Result<Value, SqlError> json_set_fn(const Value& doc, const Value& path, const Value& new_value,
                                    bool create_missing, const DataType& target, const CancelFlag* flag);
Result<Value, SqlError> json_strip_nulls_fn(const Value& v, const DataType& target, const CancelFlag* flag);

// Inserts (insert mode; `option` is insert-after) or sets (`option` is
// create-missing) `node` at the path; a path that leads nowhere leaves the
// document unchanged.
Result<void, SqlError> json_set_at_path(JsonValue& doc, const JsonPathSteps& steps, JsonValue node, bool insert_mode,
                                        bool option);

// Drops every object member whose value is null, at any depth.
Result<void, SqlError> json_strip_nulls_tree(JsonValue& node, CancelProbe& probe);

}  // namespace dz::sql
