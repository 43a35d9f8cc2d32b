// Text in the one-line debug rendering: between double quotes, with quotes,
// backslashes, control characters, non-printable characters and combining
// marks escaped, so that a rendering always stays on one line.
#pragma once

#include <string>
#include <string_view>

namespace dz::sql {

// Appends `s` (UTF-8) in double quotes with the escapes of the debug rendering.
void append_debug_string(std::string& out, std::string_view s);

// Whether a code point above ASCII is written as \u{...}.
bool debug_escapes_code_point(char32_t c);

}  // namespace dz::sql
