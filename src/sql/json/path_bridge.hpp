// The one road from SQL to the SQL/JSON path language: preparing a path with
// the session's zone and date, running it, and turning its outcome into owned
// documents or SQL errors. Parsed paths are kept in a small per-thread cache
// keyed by their text, so a statement that runs the same path over many rows
// parses it (and compiles its like_regex patterns) once; the session's zone
// and date are read anew at every call.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"
#include "jsonpath/ast.hpp"
#include "sql/json/cancel_probe.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

using json::JsonValue;

// Parses the path ("invalid JSON path: {}" on failure) and copies the
// thread's JSON session zone and date into it.
Result<jsonpath::JsonPath, SqlError> prepare_json_path(std::string_view text);

// A path ready for one call: the parsed tree, shared with this thread's path
// cache and never written to, and the JSON session zone and date read when the
// call prepared it (both absent outside a session).
struct PreparedJsonPath {
  std::shared_ptr<const jsonpath::JsonPath> path;
  std::optional<datetime::TzHandle> zone;
  std::optional<datetime::CivilDate> date;
};

// prepare_json_path through the cache: the same errors, the tree parsed only
// when this thread has not parsed the same text recently.
Result<PreparedJsonPath, SqlError> prepare_cached_json_path(std::string_view text);

// Paths the per-thread cache keeps, least recently used dropped first; texts
// longer than the second bound are parsed at every call and not kept.
inline constexpr size_t kJsonPathCacheEntries = 256;
inline constexpr size_t kJsonPathCacheMaxText = 8192;

// How a path runs: the variables (none gives JSON null), whether evaluation
// errors are swallowed (except a missing variable and a needed time zone),
// whether datetime conversions may use the time zone, and the statement's
// cancel flag, which the evaluator polls.
struct JsonPathCall {
  const JsonValue* vars = nullptr;
  bool silent = false;
  bool tz = false;
  const CancelFlag* flag = nullptr;
};

// Every item; empty when silent swallowed an error.
Result<std::vector<JsonValue>, SqlError> jsonpath_query_items(const JsonValue& target, std::string_view path,
                                                              const JsonPathCall& call);
// The first item, or none.
Result<std::optional<JsonValue>, SqlError> jsonpath_query_first(const JsonValue& target, std::string_view path,
                                                                const JsonPathCall& call);
// Whether the path yields an item; none (unknown) when silent swallowed an error.
Result<std::optional<bool>, SqlError> jsonpath_exists(const JsonValue& target, std::string_view path,
                                                      const JsonPathCall& call);

// The same three over a JSON or JSONB value: a JSONB document has the
// path's leading member and constant subscript steps walked on its bytes
// and only the value they reach decoded (see path_walk.hpp).
Result<std::vector<JsonValue>, SqlError> jsonpath_query_items(const Value& doc, std::string_view path,
                                                              const JsonPathCall& call, CancelProbe& probe);
Result<std::optional<JsonValue>, SqlError> jsonpath_query_first(const Value& doc, std::string_view path,
                                                                const JsonPathCall& call, CancelProbe& probe);
Result<std::optional<bool>, SqlError> jsonpath_exists(const Value& doc, std::string_view path,
                                                      const JsonPathCall& call, CancelProbe& probe);

// The vars argument: NULL gives none; otherwise a JSON or JSONB object.
Result<std::optional<JsonValue>, SqlError> jsonpath_vars_arg(const Value& v, CancelProbe& probe);
// The silent argument: BOOLEAN, or NULL for false.
Result<bool, SqlError> jsonpath_silent_arg(const Value& v);

// `@?`: whether the path text on the right yields an item of the left
// document (silent off). A BOOLEAN value.
Result<Value, SqlError> json_path_exists_op(const Value& doc, const Value& path, const CancelFlag* flag);

}  // namespace dz::sql
