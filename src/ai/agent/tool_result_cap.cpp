#include "ai/agent/tool_result_cap.hpp"

#include <fmt/format.h>

namespace dz::ai {

void cap_tool_text(std::string& text) {
  if (text.size() <= kToolResultCap) return;
  const std::string note =
      fmt::format("\n[cut: the result was {} bytes, over the {}-byte limit of a tool result]", text.size(),
                  kToolResultCap);
  size_t keep = kToolResultCap - note.size();
  // Back off continuation bytes, so no character is split.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text += note;
}

}  // namespace dz::ai
