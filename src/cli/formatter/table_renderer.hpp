// A bordered text table drawn from a 19-character border preset. Widths are
// terminal columns (East Asian wide characters take two). Columns are as wide
// as their content, unless a column has an absolute width or the table must
// fit a known terminal width; then cell text wraps, at a space where one
// fits, else inside the word.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::cli {

// The preset's components, in this order: left border, right border, top
// border, bottom border, left header intersection, header line, middle
// header intersection, right header intersection, vertical line between
// columns, horizontal line between rows, middle intersection, left border
// intersection, right border intersection, top border intersection, bottom
// border intersection, top-left, top-right, bottom-left, bottom-right corner.
inline constexpr std::string_view kBoxPreset = "││──╞═╪╡┆╌┼├┤┬┴┌┐└┘";
inline constexpr std::string_view kTablePreset = "||--+==+|-+||++++++";

struct TableLayout {
  std::string_view preset;
  // Terminal width to fit, when known.
  std::optional<size_t> max_width;
  // Absolute total width (side spaces included) by column; 0 = free.
  std::vector<uint64_t> widths;
};

// The table's lines joined by "\n", no line break after the last.
std::string render_table(const TableLayout& layout, const std::optional<std::vector<std::string>>& header,
                         const std::vector<std::vector<std::string>>& rows);

// The width of standard output's terminal, when it is one.
std::optional<size_t> stdout_terminal_width();

// Splits one line of text into pieces at most `width` columns wide.
std::vector<std::string> wrap_line(std::string_view line, size_t width);

}  // namespace dz::cli
