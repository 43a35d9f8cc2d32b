// NextTask, ContinueTask and Act: each task is worked as a reason-and-act
// conversation, one model turn per step, and the turn's tool calls are
// dispatched (or refused by the goal's constraints) in the order given.
#include <fmt/format.h>

#include <algorithm>

#include "ai/agent/agent_runtime.hpp"
#include "ai/agent/constraint_rules.hpp"
#include "ai/agent/tool_result_cap.hpp"
#include "ai/agent/unstorable_text.hpp"
#include "ai/budget/budget_check.hpp"

namespace dz::ai {
namespace {

AgentPhase after_turn(llm::CompletionResponse response, std::vector<llm::CompletionMessage> history, int64_t task,
                      uint32_t turn) {
  if (!response.tool_calls.empty()) {
    return phase::Act{std::move(response.content), std::move(response.tool_calls), std::move(history), task, turn};
  }
  return phase::Observe{{}, std::move(history), std::move(response.content), std::nullopt, task, turn};
}

}  // namespace

bool AgentRuntime::budget_pressure(const TaskPlan& plan) const {
  uint64_t pending = 0;
  for (const auto& [id, task] : plan.tasks) {
    if (task.status == TaskStatus::Pending) ++pending;
  }
  uint64_t left = budget_.max_steps > usage_.steps ? budget_.max_steps - usage_.steps : 0;
  return pending > 0 && left < pending;
}

Result<llm::CompletionResponse, AiError> AgentRuntime::task_turn(
    const std::string& description, const std::vector<llm::CompletionMessage>& conversation,
    std::optional<int64_t> starts_task) {
  ResolvedPrompt prompt = resolve(PromptId::Execute);
  std::string user;
  if (goal_id_) {
    // A goal that cannot be read only loses its line: the turn can go on.
    if (auto goal = graph_.get_goal(*goal_id_); goal && *goal) user += fmt::format("Goal: {}\n", (*goal)->prompt);
  }
  if (config_.recall_context_k != 0) {
    auto hits =
        DZ_TRY(from_graph(graph_.recall_relevant(description, config_.recall_context_k, config_.recall_context)));
    if (!hits.empty()) {
      user += "Relevant context:\n";
      for (const mem::AtomHit& hit : hits) user += fmt::format("- {}\n", hit.text);
    }
  }
  user += fmt::format("Current subtask: {}", description);
  llm::CompletionRequest request;
  request.messages.reserve(2 + conversation.size());
  request.messages.push_back(llm::CompletionMessage::system(prompt.text));
  request.messages.push_back(llm::CompletionMessage::user(std::move(user)));
  request.messages.insert(request.messages.end(), conversation.begin(), conversation.end());
  request.tools = tools_.specs();
  return complete_call(std::move(request), prompt, starts_task);
}

Result<AgentPhase, AiError> AgentRuntime::next_task() {
  // One read of the plan serves the pressure test, the pick and the search
  // for a failed task.
  const TaskPlan plan = DZ_TRY(from_graph(graph_.task_plan()));
  if (budget_pressure(plan)) return AgentPhase(phase::Replan{ReplanReason::budget_pressure()});
  if (replan_requested_) {
    replan_requested_ = false;
    return AgentPhase(phase::Replan{ReplanReason::explicit_replan()});
  }
  std::optional<size_t> first = DZ_TRY(from_graph(graph_.first_unblocked(plan)));
  if (!first) {
    for (const auto& [id, task] : plan.tasks) {
      if (task.status == TaskStatus::Failed) return AgentPhase(phase::Replan{ReplanReason::task_failed(id)});
    }
    return AgentPhase(phase::Converge{});
  }
  const auto& [task_id, task] = plan.tasks[*first];
  llm::CompletionResponse response = DZ_TRY(task_turn(task.description, {}, task_id));
  return after_turn(std::move(response), {}, task_id, 0);
}

Result<AgentPhase, AiError> AgentRuntime::continue_task(phase::ContinueTask turn) {
  const TaskPlan plan = DZ_TRY(from_graph(graph_.task_plan()));
  if (budget_pressure(plan)) return AgentPhase(phase::Replan{ReplanReason::budget_pressure()});
  // The task as the plan's read found it; an atom of another kind under its
  // id is read on its own, as get_task reads any atom.
  std::optional<Task> task;
  auto listed = std::ranges::find(plan.tasks, turn.task, [](const auto& entry) { return entry.first; });
  if (listed != plan.tasks.end()) {
    task = listed->second;
  } else {
    task = DZ_TRY(from_graph(graph_.get_task(turn.task)));
  }
  if (!task) return fail(AiError::agent("reason: task vanished"));
  llm::CompletionResponse response = DZ_TRY(task_turn(task->description, turn.messages, std::nullopt));
  return after_turn(std::move(response), std::move(turn.messages), turn.task, turn.turn);
}

Result<std::vector<std::string>, AiError> AgentRuntime::goal_constraints() {
  if (!goal_id_) return std::vector<std::string>{};
  auto goal = DZ_TRY(from_graph(graph_.get_goal(*goal_id_)));
  if (!goal) return std::vector<std::string>{};
  return std::move(goal->constraints);
}

Result<AgentPhase, AiError> AgentRuntime::act(phase::Act turn) {
  // Calls that break the goal's deterministic rules never run, so a
  // read-only goal cannot write even once before Observe catches it.
  ConstraintRules rules = constraint_rules(DZ_TRY(goal_constraints()), tools_);
  std::vector<ToolOutcome> outcomes;
  outcomes.reserve(turn.tool_calls.size());
  for (size_t k = 0; k < turn.tool_calls.size(); ++k) {
    const llm::ToolCall& call = turn.tool_calls[k];
    if (stop_.is_cancelled()) break;
    // Each call after the first is one more step of the run, checked as a
    // step is: one answer cannot run more tools than the budget leaves
    // steps for, nor run on past the wall clock or the other caps.
    if (k > 0) {
      ++usage_.steps;
      refresh_wall(usage_, start_);
      if (auto checked = check_transition(budget_, usage_); !checked) return fail(AiError::budget(checked.error()));
    }
    if (!keeps_rules(rules, call.name, tools_)) {
      outcomes.push_back({call, fail(ToolError::failed(call.name, std::string(kRefusedByConstraints)))});
      continue;
    }
    uint32_t attempts = std::max<uint32_t>(config_.max_tool_attempts, 1);
    if (call.name == "mem_remember") {
      attempts = 1;
    } else if (auto permissions = tools_.permissions_of(call.name); permissions && changes_world(*permissions)) {
      attempts = 1;
    }
    ToolOutput result = tools_.call(call);
    for (uint32_t attempt = 1; !result && attempt < attempts && !stop_.is_cancelled(); ++attempt) {
      result = tools_.call(call);
    }
    if (result && holds_nul(*result)) result = fail(ToolError::failed(call.name, std::string(kNulToolResult)));
    if (!result && holds_nul(result.error().message)) result.error().message = escape_nul(result.error().message);
    cap_tool_text(result ? *result : result.error().message);
    outcomes.push_back({call, std::move(result)});
  }
  return AgentPhase(phase::Observe{std::move(outcomes), std::move(turn.history), std::nullopt,
                                   std::make_pair(std::move(turn.content), std::move(turn.tool_calls)), turn.task,
                                   turn.turn});
}

}  // namespace dz::ai
