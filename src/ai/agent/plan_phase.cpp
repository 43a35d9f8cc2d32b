// The Plan and Replan phases: the planner turns the run's prompt into a goal,
// the self-model and a task plan; a replan reflects on why the run is stuck
// and puts unfinished tasks back to pending.
#include <fmt/format.h>

#include <algorithm>

#include "ai/agent/agent_runtime.hpp"
#include "ai/agent/plan_reading.hpp"
#include "ai/agent/unstorable_text.hpp"

namespace dz::ai {
namespace {

constexpr std::string_view kSelfModelIdentity = "vantrel-agent";

bool plan_holds_nul(const SubmittedPlan& plan) {
  auto any = [](const std::vector<std::string>& texts) { return std::ranges::any_of(texts, holds_nul); };
  return holds_nul(plan.prompt) || any(plan.acceptance_criteria) || any(plan.constraints) ||
         std::ranges::any_of(plan.tasks, [](const PlanTask& task) { return holds_nul(task.description); });
}

}  // namespace

Result<AgentPhase, AiError> AgentRuntime::plan() {
  auto tasks = DZ_TRY(from_graph(graph_.tasks()));
  if (!goal_id_) {
    // A run works only its own plan: tasks or a self-model left by an earlier
    // run would otherwise be worked instead of this run's prompt.
    bool used = !tasks.empty() || DZ_TRY(from_graph(graph_.current_self_model())).has_value();
    if (used) {
      return fail(AiError::agent(
          "region already holds a plan or self-model from an earlier run; use a fresh region for each run"));
    }
  } else if (!tasks.empty()) {
    return AgentPhase(phase::NextTask{});
  }

  ResolvedPrompt prompt = resolve(PromptId::Planner);
  llm::CompletionRequest request;
  request.messages.push_back(llm::CompletionMessage::system(prompt.text));
  request.messages.push_back(llm::CompletionMessage::user(prompt_));
  request.tools.push_back(submit_plan_tool_spec());
  request.tool_choice = llm::ToolChoice::tool("submit_plan");
  llm::CompletionResponse response = DZ_TRY(complete(std::move(request), prompt));

  auto no_plan = [&]() -> Result<AgentPhase, AiError> {
    auto all = DZ_TRY(from_graph(graph_.tasks()));
    for (const auto& [id, task] : all) {
      if (task.status == TaskStatus::Done) return AgentPhase(phase::Converge{});
    }
    return AgentPhase(phase::Terminated{Termination::of(TerminationKind::Incomplete)});
  };

  const llm::ToolCall* submitted = nullptr;
  for (const llm::ToolCall& call : response.tool_calls) {
    if (call.name == "submit_plan") {
      submitted = &call;
      break;
    }
  }
  if (submitted == nullptr) return no_plan();
  std::optional<SubmittedPlan> plan = read_submitted_plan(submitted->arguments);
  if (!plan) return fail(AiError::agent("plan missing 'goal'"));
  if (plan_holds_nul(*plan)) return no_plan();

  Goal goal;
  goal.prompt = plan->prompt;
  goal.acceptance_criteria = plan->acceptance_criteria;
  goal.constraints = plan->constraints;
  SelfModel self_model;
  self_model.identity = std::string(kSelfModelIdentity);
  std::vector<PlannedTask> planned;
  planned.reserve(plan->tasks.size());
  for (size_t j = 0; j < plan->tasks.size(); ++j) {
    PlannedTask task;
    task.task.description = plan->tasks[j].description;
    task.deps = earlier_dependencies(plan->tasks[j], j);
    planned.push_back(std::move(task));
  }
  // The goal, the self-model naming it and the tasks go in one write, nothing
  // leaving the run between them; a refusal leaves the records before it. A
  // task link refused as a cycle asks for a replan, any other refusal fails
  // the step.
  PlanStored stored = DZ_TRY(from_graph(graph_.store_plan(goal, self_model, planned)));
  goal_id_ = stored.goal;
  if (stored.self_model) self_model_id_ = *stored.self_model;
  if (!stored.stopped) {
    if (const mem::MemoryError* cause = stored.stopped.error().memory_error();
        cause && cause->kind() == mem::MemoryErrorKind::LinkCycle) {
      return AgentPhase(phase::Replan{ReplanReason::explicit_replan()});
    }
    return fail(AiError::graph(std::move(stored.stopped).error()));
  }
  if (plan->tasks.empty()) return no_plan();
  return AgentPhase(phase::NextTask{});
}

Result<AgentPhase, AiError> AgentRuntime::replan(const ReplanReason& reason) {
  ResolvedPrompt prompt = resolve(PromptId::Reflect);
  llm::CompletionRequest request;
  request.messages.push_back(llm::CompletionMessage::system(prompt.text));
  request.messages.push_back(
      llm::CompletionMessage::user(fmt::format("Situation: {}. How should the plan adapt?", reason.debug())));
  llm::CompletionResponse response = DZ_TRY(complete(std::move(request), prompt));
  if (goal_id_) {
    Reflection reflection;
    reflection.insight = holds_nul(response.content) ? std::string(kNulAnswer) : response.content;
    reflection.confidence = 0.5f;
    DZ_TRY(from_graph(graph_.add_reflection(reflection, *goal_id_)));
  }
  if (replans_ >= config_.max_replans) {
    return AgentPhase(phase::Terminated{Termination::of(TerminationKind::Incomplete)});
  }
  ++replans_;
  auto tasks = DZ_TRY(from_graph(graph_.tasks()));
  for (const auto& [id, task] : tasks) {
    if (task.status == TaskStatus::InProgress || task.status == TaskStatus::Failed) {
      DZ_CHECK(from_graph(graph_.set_task_status(id, TaskStatus::Pending)));
    }
  }
  return AgentPhase(phase::Plan{});
}

}  // namespace dz::ai
