// The phases of an agent run and their payloads. One step performs one phase
// and returns the next; the order of the variants is the phase's code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ai/agent/termination.hpp"
#include "ai/tools/agent_tool.hpp"
#include "llm/lib/completion.hpp"

namespace dz::ai {

// One dispatched tool call and what it gave.
struct ToolOutcome {
  llm::ToolCall call;
  ToolOutput result;
};

struct ReplanReason {
  enum class Kind : uint8_t { TaskFailed = 0, CoInstViolation = 1, ExplicitReplan = 2, BudgetPressure = 3 };
  Kind kind = Kind::ExplicitReplan;
  int64_t task = 0;  // TaskFailed and CoInstViolation only

  static ReplanReason task_failed(int64_t task) { return {Kind::TaskFailed, task}; }
  static ReplanReason co_inst_violation(int64_t task) { return {Kind::CoInstViolation, task}; }
  static ReplanReason explicit_replan() { return {Kind::ExplicitReplan, 0}; }
  static ReplanReason budget_pressure() { return {Kind::BudgetPressure, 0}; }

  // TaskFailed(12), CoInstViolation(12), ExplicitReplan, BudgetPressure.
  std::string debug() const;
  bool operator==(const ReplanReason&) const = default;
};

namespace phase {

struct Plan {};
struct NextTask {};
struct ContinueTask {
  std::vector<llm::CompletionMessage> messages;
  int64_t task = 0;
  uint32_t turn = 0;
};
struct Act {
  std::string content;
  std::vector<llm::ToolCall> tool_calls;
  std::vector<llm::CompletionMessage> history;
  int64_t task = 0;
  uint32_t turn = 0;
};
struct Observe {
  std::vector<ToolOutcome> outcomes;
  std::vector<llm::CompletionMessage> history;
  std::optional<std::string> answer;
  // The text and calls of the turn whose tools were dispatched.
  std::optional<std::pair<std::string, std::vector<llm::ToolCall>>> act;
  int64_t task = 0;
  uint32_t turn = 0;
};
struct Replan {
  ReplanReason reason;
};
struct Converge {};
struct Terminated {
  Termination termination;
};

}  // namespace phase

using AgentPhase = std::variant<phase::Plan, phase::NextTask, phase::ContinueTask, phase::Act, phase::Observe,
                                phase::Replan, phase::Converge, phase::Terminated>;

}  // namespace dz::ai
