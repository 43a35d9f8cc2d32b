// Bridges between SQL values of the kinds JSON (the document's text) and
// JSONB (its binary form) and parsed documents.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "sql/json/cancel_probe.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/types/data_type.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

using json::JsonValue;

// The parsed document of a JSON or JSONB value; any other kind (NULL
// included) fails TypeMismatch, expected "JSON or JSONB".
Result<JsonValue, SqlError> value_to_json(const Value& v, CancelProbe& probe);

// TypeMismatch, expected "JSON or JSONB", got the value's type.
SqlError not_json_error(const Value& v);

// A document as a JSON value (compact text) or a JSONB value (encoding);
// any other target fails "cannot serialize JSON to {}".
Result<Value, SqlError> json_to_value(JsonValue doc, const DataType& target, CancelProbe& probe);
Result<Value, SqlError> json_to_value_uncancellable(JsonValue doc, const DataType& target);

// JSON text to a JSONB value: no U+0000 allowed, no cancellation.
Result<Value, SqlError> parse_jsonb_literal(std::string_view text);
// Text to a JSONB value for conversions that word a parse failure
// themselves: nothing when the text is not JSON. A document holding U+0000
// fails with the JSONB literal's reason: the text was JSON, only JSONB
// cannot hold it, and a caller's "wrong type" would blame the value's type.
Result<std::optional<Value>, SqlError> text_to_jsonb(std::string_view text);
// Checks that a text is JSON and keeps it as written in a JSON value.
Result<Value, SqlError> parse_json_literal(std::string_view text);
// The compact JSON text of JSONB bytes.
Result<std::string, SqlError> jsonb_to_text(Bytes bytes);

// Removes and returns the element at `index` (< items.size(), checked by
// the caller).
JsonValue json_array_remove(json::JsonArray& items, size_t index);
// Removes the member with this key and returns its value, if there was one.
std::optional<JsonValue> json_object_remove(json::JsonObject& object, std::string_view key);

// Installs the JSON conversions used by implicit value coercion (TEXT to
// JSON and JSONB, JSONB to TEXT and JSON). Call once at start-up.
void install_json_conversion_hooks();

}  // namespace dz::sql
