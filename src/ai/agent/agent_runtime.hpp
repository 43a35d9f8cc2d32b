// One agent run: a state machine over AgentPhase driven step by step under the
// budget. Every LLM call goes through `complete`, which checks the budget,
// writes the call's trace before its answer is used, and turns provider
// refusals into errors. The graph, tools, budget and configuration are
// borrowed and must outlive the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent/agent_config.hpp"
#include "ai/agent/agent_phase.hpp"
#include "ai/agent/agent_report.hpp"
#include "ai/agent/ai_error.hpp"
#include "ai/agent/discovery.hpp"
#include "ai/budget/agent_budget.hpp"
#include "ai/budget/run_usage.hpp"
#include "ai/graph/belief_graph.hpp"
#include "ai/tools/tool_table.hpp"
#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "llm/lib/client.hpp"

namespace dz::ai {

// The error of a run or search ended by its stop flag, and the last error of
// the tasks it left in progress.
inline constexpr std::string_view kRunStopped = "run stopped: a callback asked the run to stop";

class AgentRuntime {
 public:
  AgentRuntime(BeliefGraph& graph, const ToolTable& tools, const AgentBudget& budget, const AgentConfig& config,
               llm::SharedLlmClient llm, std::string prompt);

  // Drives the run from Plan to a termination; budget failures end it with a
  // report, every other failure with the error.
  Result<AgentReport, AiError> run();
  // Performs one phase; a Terminated phase comes back unchanged.
  Result<AgentPhase, AiError> step(AgentPhase phase);
  // One budgeted, recorded call with the config's seed and temperature.
  Result<llm::CompletionResponse, AiError> complete(llm::CompletionRequest request, const ResolvedPrompt& prompt);

  // A whole discovery search under the budget; the runtime's prompt is not
  // used.
  Result<DiscoveryReport, AiError> run_discovery(const DiscoveryGoal& goal);

  const RunUsage& usage() const { return usage_; }

  // Once `flag` is tripped (by a callback, from within a step) the run ends
  // after that step and the search before its next call out, with the error
  // `kRunStopped`; no further tool of the turn is dispatched.
  void stop_when(CancelFlag flag) { stop_ = std::move(flag); }

 private:
  Result<AgentPhase, AiError> plan();
  Result<AgentPhase, AiError> replan(const ReplanReason& reason);
  Result<AgentPhase, AiError> next_task();
  Result<AgentPhase, AiError> continue_task(phase::ContinueTask turn);
  Result<AgentPhase, AiError> act(phase::Act turn);
  Result<AgentPhase, AiError> observe(phase::Observe turn);
  Result<AgentPhase, AiError> converge();

  Result<AgentReport, AiError> finish(Termination termination);
  // The end of a stopped run: its tasks in progress set failed.
  Result<AgentReport, AiError> stopped();

  // `complete`; when the call passes its checks and `starts_task` is given,
  // that task is set in progress in the same write as the call's trace.
  Result<llm::CompletionResponse, AiError> complete_call(llm::CompletionRequest request, const ResolvedPrompt& prompt,
                                                         std::optional<int64_t> starts_task);
  // The checks after a recorded call: the call budget, then the client's
  // error, then the response's finish reason.
  Result<llm::CompletionResponse, AiError> judge_call(Result<llm::CompletionResponse, llm::LlmClientError> outcome);

  // More pending tasks in the plan than steps left.
  bool budget_pressure(const TaskPlan& plan) const;
  // One model turn of a task; a first turn (`starts_task`) sets the task in
  // progress with its trace.
  Result<llm::CompletionResponse, AiError> task_turn(const std::string& description,
                                                     const std::vector<llm::CompletionMessage>& conversation,
                                                     std::optional<int64_t> starts_task);
  Result<std::vector<std::string>, AiError> goal_constraints();
  Result<bool, AiError> constraints_hold(const Goal& goal, const std::vector<llm::ToolCall>& calls);
  Result<bool, AiError> accepted_early(const Goal& goal);
  Result<bool, AiError> verifier_accepts(const Goal& goal, int64_t goal_id);
  Result<bool, AiError> critic_accepts(const Goal& goal, int64_t goal_id);
  ResolvedPrompt resolve(PromptId id) const { return config_.prompt_library->resolve(id); }

  RunUsage usage_;
  std::optional<int64_t> goal_id_;
  std::optional<int64_t> self_model_id_;
  std::string prompt_;
  RunClock::time_point start_;
  llm::SharedLlmClient llm_;
  BeliefGraph& graph_;
  const ToolTable& tools_;
  const AgentBudget& budget_;
  const AgentConfig& config_;
  uint32_t drift_count_ = 0;
  uint32_t replans_ = 0;
  bool replan_requested_ = false;
  CancelFlag stop_;
};

}  // namespace dz::ai
