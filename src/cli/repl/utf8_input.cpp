#include "cli/repl/utf8_input.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/utf8.hpp"

namespace dz::cli {

std::string not_utf8_line_text(size_t line) { return fmt::format("line {} is not valid UTF-8", line); }

std::optional<size_t> first_not_utf8_line(std::string_view text) {
  const std::optional<size_t> bad = json::utf8_error_offset(text);
  if (!bad) return std::nullopt;
  return static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(*bad), '\n')) + 1;
}

}  // namespace dz::cli
