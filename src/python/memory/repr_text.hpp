// The pieces every memory record's repr is written with: quoted text under
// one escaping rule, and the two renderings of a 32-bit float.
#pragma once

#include <string>
#include <string_view>

namespace dz::py {

// Appends `text` between double quotes: backslash before a double quote or
// a backslash; \t \r \n \0; \u{hex} (lower case) for any other character
// that would not show as itself: controls, format characters, surrogates,
// private use, unassigned code points, line, paragraph and space separators
// other than U+0020, and combining (grapheme-extending) marks, which would
// otherwise attach to the quote or the character before them. A byte that
// is not well-formed UTF-8 is shown as \u{fffd}.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Fixed point with four digits after the point; "NaN", "inf", "-inf".
std::string f32_fixed4(float value);

// The shortest decimal text that reads back as the same float, with at least
// one digit after the point ("1.0", "0.87"), in exponent form ("1e-5",
// "2.5e17") when the magnitude is at least 1e16 or below 1e-4 but not zero.
std::string f32_shortest(float value);

}  // namespace dz::py
