// The LLM critics that judge constraints and acceptance when no verifier is
// configured: a request offering only the verdict tool, the texts they are
// shown, and the reading of the verdict they return.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/lib/completion.hpp"

namespace dz::ai {

llm::ToolSpec verdict_tool_spec();

struct CriticVerdict {
  bool satisfied = false;
  std::string reason;
  bool operator==(const CriticVerdict&) const = default;
};

// [system, user], the verdict tool alone and required; other fields default.
llm::CompletionRequest critic_request(std::string_view system, std::string user);

// From the first call named "verdict" only: its arguments must hold a
// boolean "satisfied"; nothing otherwise.
std::optional<CriticVerdict> read_verdict(const llm::CompletionResponse& response);

// ["a", "b"]: each item quoted with backslash escapes.
std::string debug_list(const std::vector<std::string>& items);

std::string constraint_critic_text(const std::vector<std::string>& constraints,
                                   const std::vector<std::string>& dispatched_tools);

struct EvidenceEntry {
  std::string source;
  std::string content;
};
std::string acceptance_critic_text(std::string_view goal_prompt, const std::vector<std::string>& criteria,
                                   const std::vector<EvidenceEntry>& evidence);

}  // namespace dz::ai
