// Text helpers shared by the built-in tools: Unicode White_Space, the quoted
// form of names in messages, and the compact JSON of a tool's output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.hpp"

namespace dz::ai {

bool is_white_space(char32_t c);
// The text without White_Space at either end (invalid UTF-8 is kept as is).
std::string_view trim_white_space(std::string_view text);
// The non-empty pieces between runs of White_Space.
std::vector<std::string> split_white_space(std::string_view text);

// The next code point of valid UTF-8 at i (advancing i), or nothing when
// the bytes at i are not valid UTF-8 (i then advances by one byte).
bool next_code_point(std::string_view text, size_t& i, char32_t& c);

// "text" in double quotes: a quote, backslash, \n, \t and \r take backslash
// escapes, other control characters \u{hex}, and each byte of invalid
// UTF-8 \xHH.
std::string quoted(std::string_view text);
// ["a", "b"] with each element quoted.
std::string quoted_list(const std::vector<std::string>& items);

// The compact JSON text of a tool's output; strings in it must be valid
// UTF-8 (pass outside bytes through utf8_lossy).
std::string output_json(const json::JsonValue& value);

json::JsonValue string_list_json(const std::vector<std::string>& items);

}  // namespace dz::ai
