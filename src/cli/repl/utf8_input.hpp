// Shell input that is not UTF-8. The engine keeps TEXT as UTF-8 only, so
// the shell refuses such input before it runs any of it, and names the line
// where it went wrong: piped input line by line, a script, the SQL argument
// or the --cmd text as a whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dz::cli {

// "line {N} is not valid UTF-8"
std::string not_utf8_line_text(size_t line);

// The 1-based number of the first line of `text` (lines end at "\n") that
// is not valid UTF-8; none when the whole text is.
std::optional<size_t> first_not_utf8_line(std::string_view text);

}  // namespace dz::cli
