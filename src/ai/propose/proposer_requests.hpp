// What the built-in LLM proposer sends: one request per propose or repair
// call, in tool mode (the model calls a "propose" tool once per candidate) or
// plain-JSON mode (the model answers an object with a "candidates" array under
// an output schema).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ai/propose/proposal_operator.hpp"
#include "json/json_value.hpp"
#include "llm/lib/completion.hpp"

namespace dz::ai {

struct ProposerSettings {
  std::optional<uint32_t> max_tokens;  // absent leaves the provider's default
  json::JsonValue artifact_schema;     // JSON Schema of one candidate artifact
  float temperature = 0.9f;
  bool plain_json = false;
};

// The "propose" tool offered in tool mode.
llm::ToolSpec propose_tool_spec(const json::JsonValue& artifact_schema);
// The output schema of plain-JSON mode: {"candidates": [artifact, ...]}.
json::JsonValue candidates_schema(const json::JsonValue& artifact_schema);

// The request asking for new candidates, showing the elites' artifacts.
llm::CompletionRequest proposal_request(const ProposerSettings& settings, std::string_view system,
                                        std::string_view goal_prompt, std::span<const Elite> elites);
// The request asking to correct a candidate the checker rejected.
llm::CompletionRequest repair_request(const ProposerSettings& settings, std::string_view system,
                                      std::string_view goal_prompt, const RejectedCandidate& rejected);

// The candidates an answer holds: every tool call's arguments when it made
// any, else the values of the first balanced bracket group of its text. An
// answer with neither gives none; nothing in it is an error.
std::vector<ProposalCandidate> extract_proposed_candidates(const llm::CompletionResponse& response);

// The first balanced [...] or {...} group of the text, quotes honoured,
// bracket kinds not matched; nothing when no group closes.
std::optional<std::string_view> first_bracket_group(std::string_view text);

}  // namespace dz::ai
