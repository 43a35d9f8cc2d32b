#include "llm/lib/completion.hpp"

namespace dz::llm {

std::string_view reasoning_effort_text(ReasoningEffort effort) {
  switch (effort) {
    case ReasoningEffort::Low: return "low";
    case ReasoningEffort::Medium: return "medium";
    case ReasoningEffort::High: return "high";
    case ReasoningEffort::Max: return "max";
  }
  return "low";
}

std::string_view CompletionMessage::role() const {
  static constexpr std::string_view kRoles[] = {"system", "user", "assistant", "tool"};
  return kRoles[body.index()];
}

std::string_view finish_reason_text(FinishReason reason) {
  static constexpr std::string_view kTexts[] = {"stop", "length", "tool_use", "refusal", "content_filter", "error"};
  return kTexts[static_cast<size_t>(reason)];
}

std::string_view finish_reason_debug_name(FinishReason reason) {
  static constexpr std::string_view kNames[] = {"Stop", "Length", "ToolUse", "Refusal", "ContentFilter", "Error"};
  return kNames[static_cast<size_t>(reason)];
}

}  // namespace dz::llm
