// Unicode helpers of the shell: white space, word characters, code-point
// walking and terminal display widths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dz::cli {

// The code point at s[i] and the length of its sequence (1 for a byte that
// does not start a valid sequence, which then counts as U+FFFD).
char32_t decode_at(std::string_view s, size_t i, size_t& len);
// The offset of the code point that ends right before `i`.
size_t previous_boundary(std::string_view s, size_t i);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Alphabetic, or general category Nd, Nl or No, or "_".
bool is_word_char(char32_t c);
// Alphabetic, or "_".
bool is_word_start(char32_t c);

// Without the leading and trailing white-space code points.
std::string_view trim(std::string_view s);
// Split at runs of white space; no empty words.
std::vector<std::string_view> split_words(std::string_view s);
// The arguments of a dot-command: words split at white space, where a word
// that begins with a double or single quote runs to its closing quote and
// keeps the text between them, white space included, a doubled quote
// standing for one (`.schema "My Tab"` names the table My Tab). An
// unclosed quote runs to the end of the line.
std::vector<std::string> split_arguments(std::string_view s);

// Columns the code point takes on a terminal: 0 for combining marks and
// controls, 2 for wide and full-width East Asian characters, else 1.
int code_point_width(char32_t c);
size_t display_width(std::string_view s);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

}  // namespace dz::cli
