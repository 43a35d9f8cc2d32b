// The tuning of an agent's runs: seed and temperature of every request, the
// prompts, the checker and inventor it consults, and the loop's bounds. Owned
// by the agent, read (never changed) by every run that uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ai/prompts/prompt_library.hpp"
#include "ai/propose/proposal_operator.hpp"
#include "ai/propose/verifier.hpp"
#include "mem/recall/recall_query.hpp"

namespace dz::ai {

struct AgentConfig {
  // Shapes the context recall of every task turn.
  mem::RecallContext recall_context = mem::RecallContext::narrative_default();
  std::optional<uint64_t> seed = 1;
  std::shared_ptr<const PromptLibrary> prompt_library = std::make_shared<const PromptLibrary>();
  uint64_t recall_context_k = 5;  // 0: task turns recall nothing
  // Replaces the constraint critic and decides acceptance; discovery needs it.
  SharedVerifier verifier;
  SharedProposalOperator proposal_operator;  // discovery only
  uint32_t drift_bound = 5;
  uint32_t max_replans = 3;
  uint32_t max_tool_attempts = 3;  // 0 behaves as 1
  uint32_t max_react_steps = 6;
  uint32_t max_repairs = 2;
  float temperature = 0.0f;
};

}  // namespace dz::ai
