// The Unicode White_Space set (ASCII 9-13 and 32, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), which the server
// trims from command-line values and skips as empty input lines.
#pragma once

#include <string_view>

namespace dz::mcp {

// `text` without white space at either end. Bytes that are not valid UTF-8
// are kept (they are not white space).
std::string_view trim_white_space(std::string_view text);

inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace dz::mcp
