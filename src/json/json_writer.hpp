// Writing a JsonValue as JSON text, compact (no whitespace at all) or pretty
// (two-space indentation, one element or member per line).
//
// Strings escape the double quote, the backslash and the control characters
// (\b \t \n \f \r by letter, the rest as \u00xx); everything else, "/" and
// non-ASCII included, is written as its UTF-8 bytes. Numbers are written as
// their kept text, object members in key order. Nesting deeper than
// kMaxJsonDepth is refused rather than walked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/json_error.hpp"

namespace dz::json {

class JsonValue;
class JsonByteSink;

enum class JsonStyle : uint8_t { Compact, Pretty };

// Hands the text to the sink piece by piece.
Result<void, JsonWriteError> write_json(const JsonValue& value, JsonByteSink& sink, JsonStyle style);

// Appends the text to `out` (which keeps what was written before a failure).
Result<void, JsonWriteError> append_json(const JsonValue& value, std::string& out, JsonStyle style);

// The text as a new string.
Result<std::string, JsonWriteError> render_json(const JsonValue& value, JsonStyle style = JsonStyle::Compact);

// Appends `s` as a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view s);

}  // namespace dz::json
