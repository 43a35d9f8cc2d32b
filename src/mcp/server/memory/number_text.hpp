// Numbers the tools write and copy. A 32-bit float is written with the
// shortest digits that read back as the same float (a stored 0.1 is "0.1",
// not the digits of its widening to a double), laid out like the JSON
// writer lays out doubles. Free-form values a client sends (payloads,
// evidence) keep their number texts, apart from two spellings the stored
// form would not keep: the integer -0 and a tiny number written out in
// positional digits.
#pragma once

#include <string>

#include "json/json_value.hpp"

namespace dz::mcp::memory {

// The text of a finite float: plain decimals (with ".0" for whole values)
// for exponents -5 ..= 15, else one digit, a fraction and a signed exponent
// ("3.4028235e+38").
std::string format_f32(float value);

// The float as a JSON number; null when it is not finite.
json::JsonValue f32_json(float value);

// A deep copy of a client's free-form value with its numbers normalised.
json::JsonValue copy_free_form(const json::JsonValue& value);

// The number text after normalisation: integers (up to 128 bits) in their
// canonical decimal form; a finite double written either in the writer's
// shortest notation or in plain positional digits, in the writer's
// notation; any other text as it is.
std::string normalized_number_text(const std::string& text);

}  // namespace dz::mcp::memory
