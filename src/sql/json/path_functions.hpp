// Built-in functions that evaluate SQL/JSON paths: the jsonb_path family
// (target, path [, vars [, silent]]) in plain and _TZ forms, and JSON_EXISTS,
// JSON_VALUE and JSON_QUERY (json, path). The dispatch checks the lower bound
// of the argument count and returns NULL for a NULL target or path first.
#pragma once

#include <span>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

using JsonPathFn = Result<Value, SqlError> (*)(std::span<const Value> args, const CancelFlag* flag);

Result<Value, SqlError> jsonb_path_exists(std::span<const Value> args, const CancelFlag* flag);
Result<Value, SqlError> jsonb_path_exists_tz(std::span<const Value> args, const CancelFlag* flag);
Result<Value, SqlError> jsonb_path_match(std::span<const Value> args, const CancelFlag* flag);
// `doc @@ path`: TRUE when any item the path yields is the JSON boolean true,
// FALSE otherwise (no items, other items, several items); path errors raise.
Result<Value, SqlError> jsonb_path_match_operator(const Value& doc, const Value& path, const CancelFlag* flag);
Result<Value, SqlError> jsonb_path_match_tz(std::span<const Value> args, const CancelFlag* flag);
Result<Value, SqlError> jsonb_path_query_first(std::span<const Value> args, const CancelFlag* flag);
// Also JSONB_PATH_QUERY_TZ.
Result<Value, SqlError> jsonb_path_query_first_tz(std::span<const Value> args, const CancelFlag* flag);
Result<Value, SqlError> jsonb_path_query_array(std::span<const Value> args, const CancelFlag* flag);
Result<Value, SqlError> jsonb_path_query_array_tz(std::span<const Value> args, const CancelFlag* flag);

Result<Value, SqlError> json_exists_fn(std::span<const Value> args, const CancelFlag* flag);
Result<Value, SqlError> json_value_fn(std::span<const Value> args, const CancelFlag* flag);
Result<Value, SqlError> json_query_fn(std::span<const Value> args, const CancelFlag* flag);

}  // namespace dz::sql
