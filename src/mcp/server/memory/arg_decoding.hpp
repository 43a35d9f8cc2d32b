// Strict decoding of tool argument records. A record's members are taken in
// byte order of their keys and the first failure ends decoding, so a client
// always hears about the same fault first. The failure texts follow one
// pattern everywhere ("unknown field `x`, expected ...", "invalid type: ...,
// expected ...", "missing field `x`") and are passed to the client as they
// are. Integers must be exactly representable in every JSON reader (at most
// 2^53 - 1 in magnitude); 32-bit floats are read straight to the nearest
// float.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/json_value.hpp"

namespace dz::mcp::memory {

inline constexpr int64_t kMaxSafeJsonInteger = 9007199254740991;  // 2^53 - 1
inline constexpr size_t kMaxToolIds = 1000;

// A decoding or validation failure: the message the client sees.
using ArgError = std::string;
template <typename T>
using ArgResult = Result<T, ArgError>;

// How the decoder describes a value it did not expect: "null",
// "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"",
// "sequence", "map".
std::string describe_found(const json::JsonValue& value);

ArgError invalid_type(const json::JsonValue& found, std::string_view expected);
ArgError missing_field(std::string_view name);
// The accepted names in backquotes: one alone, two joined by " or ", more
// as "one of " and a comma list.
std::string expected_names(std::span<const std::string_view> names);
ArgError unknown_field(std::string_view key, std::span<const std::string_view> names);
ArgError unknown_variant(std::string_view tag, std::span<const std::string_view> tags);

// Walks the object's members in key order; a key outside `fields` fails as
// an undeclared field (or "there are no fields" when `fields` is empty), any
// other member is handed to `visit` with its field's index.
ArgResult<void> visit_record(const json::JsonObject& args, std::span<const std::string_view> fields,
                             const std::function<ArgResult<void>(size_t, const json::JsonValue&)>& visit);

// One JSON number by the safe-integer rule: "expected an integer".
ArgResult<int64_t> deserialize_safe_integer(const json::JsonValue& value);
// The safe-integer rule, then 0 ..= 4294967295: "integer is out of u32 range".
ArgResult<uint32_t> deserialize_safe_u32(const json::JsonValue& value);
// Null is absent; a number that breaks the rule: "expected an integer or null".
ArgResult<std::optional<int64_t>> deserialize_optional_safe_integer(const json::JsonValue& value);
// An array of safe integers, order and repeats kept.
ArgResult<std::vector<int64_t>> deserialize_atom_ids(const json::JsonValue& value);
// The nearest 32-bit float; beyond its range an infinity, below it a zero.
ArgResult<float> deserialize_f32(const json::JsonValue& value);
ArgResult<bool> deserialize_bool(const json::JsonValue& value);
ArgResult<std::string> deserialize_string(const json::JsonValue& value);
// Null is absent.
ArgResult<std::optional<std::string>> deserialize_optional_string(const json::JsonValue& value);

// The nearest 32-bit float of a JSON number text (a valid number text).
float f32_from_number_text(std::string_view text);

// The id-list rules, in order: not empty, at most `max_ids`, every id
// positive, no repeats (`duplicate_message`).
ArgResult<void> validate_atom_ids(std::span<const int64_t> ids, size_t max_ids = kMaxToolIds,
                                  std::string_view duplicate_message = "atom ids must not contain duplicates");

}  // namespace dz::mcp::memory
