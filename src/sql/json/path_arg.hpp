// Path arguments of the JSON access operators and functions: a brace path
// '{a,b,0}', a dollar path '$.a.b[0]', a JSON array of keys and indexes, or a
// single INTEGER. These name keys, indexes and the wildcard only; they are not
// the SQL/JSON path language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/json/cancel_probe.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

struct JsonPathStep {
  enum class Kind : uint8_t { Key, Index, Wildcard };
  Kind kind;
  std::string key;    // Key
  int64_t index = 0;  // Index; negative counts from the end

  static JsonPathStep key_step(std::string k) { return {Kind::Key, std::move(k), 0}; }
  static JsonPathStep index_step(int64_t i) { return {Kind::Index, {}, i}; }
  static JsonPathStep wildcard() { return {Kind::Wildcard, {}, 0}; }
  bool operator==(const JsonPathStep&) const = default;
};

using JsonPathSteps = std::vector<JsonPathStep>;

Result<JsonPathSteps, SqlError> parse_path_arg(const Value& arg, CancelProbe& probe);
Result<JsonPathSteps, SqlError> parse_dollar_path(std::string_view text, CancelProbe& probe);

// The text without Unicode White_Space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace dz::sql
