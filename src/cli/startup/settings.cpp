#include "cli/startup/settings.hpp"

#include <array>

namespace dz::cli {

namespace {
constexpr std::array<std::string_view, 5> kModeTexts = {"box", "table", "csv", "json", "line"};
}

std::string_view output_mode_text(OutputMode mode) { return kModeTexts[static_cast<size_t>(mode)]; }

std::optional<OutputMode> output_mode_from_text(std::string_view text) {
  for (size_t i = 0; i < kModeTexts.size(); ++i)
    if (kModeTexts[i] == text) return static_cast<OutputMode>(i);
  return std::nullopt;
}

}  // namespace dz::cli
