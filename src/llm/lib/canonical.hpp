// The canonical text of a completion request and its hash: the key under which
// model calls are recorded and replayed. The text is a stored format: every
// byte it produces must stay the same across releases.
#pragma once

#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace dz::llm {

struct CompletionRequest;

// One compact JSON object: sorted keys, no whitespace, tools sorted by name.
std::string completion_request_canonical(const CompletionRequest& request);

// BLAKE3 of the model id, a zero byte and the canonical text, as 64 lowercase
// hexadecimal characters.
std::string completion_request_hash(std::string_view model_id, const CompletionRequest& request);

// The text of a finite 32-bit float: the shortest digits that read back as the
// same float (not those of its double widening), in plain decimals with ".0"
// for whole values when the decimal exponent is from -6 to 12, else in
// exponent form ("1e-7", "1.5e+13"). Zero is "0.0", negative zero "-0.0".
std::string format_f32(float value);

// A temperature as a JSON value: its number when finite, else null.
json::JsonValue f32_json(float value);

// Appends the compact text of a value (members in key order, numbers as their
// kept text). Walks with its own stack, so it neither fails nor recurses
// whatever the depth of the value.
void append_compact_json(std::string& out, const json::JsonValue& value);

}  // namespace dz::llm
