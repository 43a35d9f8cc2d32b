// Reading JSON text (RFC 8259) into a JsonValue.
//
// Accepts exactly one value with optional surrounding whitespace (space, tab,
// line feed, carriage return). Nesting beyond kMaxJsonDepth arrays and objects
// is refused. Errors carry the line (1 plus the line feeds before the
// offending byte) and column (the offending byte's 1-based position in its
// line; at the end of the text, the byte count of the last line).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "json/json_error.hpp"
#include "json/json_value.hpp"

namespace dz::json {

class JsonByteSource;

// The whole text must be one JSON value.
Result<JsonValue, JsonError> json_from_str(std::string_view text);

// How the reader keeps a number's text: normalized writes the exponent marker
// as "e" with an explicit sign (1E3 becomes 1e+3); verbatim keeps the bytes
// as received, for protocols that must echo a value exactly as it was sent.
enum class NumberText : uint8_t { Normalized, Verbatim };

// The whole text must be one JSON value; numbers keep their received bytes.
Result<JsonValue, JsonError> json_from_str_verbatim(std::string_view text);

// Reads one value from the source, then refuses anything but whitespace after
// it. A source failure gives JsonErrorCode::Io with the source's text.
Result<JsonValue, JsonError> json_from_source(JsonByteSource& source);

// A JSON number for a text that is exactly one JSON number, optionally with
// JSON whitespace around it; nothing otherwise. The number keeps the text as
// the reader keeps it (the exponent marker written "e" with a sign).
std::optional<JsonValue> json_number_from_text(std::string_view text);

}  // namespace dz::json
