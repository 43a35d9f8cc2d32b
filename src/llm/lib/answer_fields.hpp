// Lenient lookups in a provider's JSON answer: a member of an unexpected kind
// counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace dz::llm {

// The member's value when `v` is an object holding it; nothing otherwise.
const json::JsonValue* json_member(const json::JsonValue& v, std::string_view key);

// The member when it is a string.
const std::string* json_string_member(const json::JsonValue& v, std::string_view key);

// A count as providers write it: a JSON integer of digits only (no sign,
// fraction or exponent) within 64 bits; nothing for any other value.
std::optional<uint64_t> json_count(const json::JsonValue* v);

// A count below 2^32.
std::optional<uint32_t> json_count32(const json::JsonValue* v);

}  // namespace dz::llm
