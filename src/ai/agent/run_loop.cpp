#include "ai/agent/agent_runtime.hpp"

#include "ai/agent/region_claim.hpp"
#include "ai/agent/trace_persistence.hpp"
#include "ai/budget/budget_check.hpp"

namespace dz::ai {
AgentRuntime::AgentRuntime(BeliefGraph& graph, const ToolTable& tools, const AgentBudget& budget,
                           const AgentConfig& config, llm::SharedLlmClient llm, std::string prompt)
    : prompt_(std::move(prompt)),
      start_(RunClock::now()),
      llm_(std::move(llm)),
      graph_(graph),
      tools_(tools),
      budget_(budget),
      config_(config) {}

Result<AgentReport, AiError> AgentRuntime::run() {
  RegionClaim claim = DZ_TRY(RegionClaim::take(graph_));
  AgentPhase phase = phase::Plan{};
  while (!std::holds_alternative<phase::Terminated>(phase)) {
    refresh_wall(usage_, start_);
    if (!std::holds_alternative<phase::Converge>(phase)) {
      if (auto checked = check_transition(budget_, usage_); !checked) {
        phase = phase::Terminated{Termination::from_budget(checked.error())};
        break;
      }
    }
    auto next = step(std::move(phase));
    if (stop_.is_cancelled()) return stopped();
    if (next) {
      phase = std::move(next).value();
    } else if (const BudgetError* budget = next.error().budget_error()) {
      phase = phase::Terminated{Termination::from_budget(*budget)};
    } else {
      return fail(std::move(next).error());
    }
    ++usage_.steps;
  }
  return finish(std::get<phase::Terminated>(phase).termination);
}

Result<AgentReport, AiError> AgentRuntime::stopped() {
  // The run's tasks left in progress end failed, so none looks worked on
  // once the run is gone. A task that cannot be closed stays as it is: the
  // stop is what the caller hears of.
  if (auto tasks = graph_.tasks()) {
    for (const auto& [id, task] : *tasks) {
      if (task.status == TaskStatus::InProgress) (void)graph_.record_task_failure(id, kRunStopped);
    }
  }
  return fail(AiError::agent(std::string(kRunStopped)));
}

Result<AgentPhase, AiError> AgentRuntime::step(AgentPhase phase) {
  return std::visit(
      [&](auto&& current) -> Result<AgentPhase, AiError> {
        using P = std::decay_t<decltype(current)>;
        if constexpr (std::is_same_v<P, phase::Plan>) return plan();
        if constexpr (std::is_same_v<P, phase::NextTask>) return next_task();
        if constexpr (std::is_same_v<P, phase::ContinueTask>) return continue_task(std::move(current));
        if constexpr (std::is_same_v<P, phase::Act>) return act(std::move(current));
        if constexpr (std::is_same_v<P, phase::Observe>) return observe(std::move(current));
        if constexpr (std::is_same_v<P, phase::Replan>) return replan(current.reason);
        if constexpr (std::is_same_v<P, phase::Converge>) return converge();
        if constexpr (std::is_same_v<P, phase::Terminated>) return AgentPhase(std::move(current));
      },
      std::move(phase));
}

Result<llm::CompletionResponse, AiError> AgentRuntime::complete(llm::CompletionRequest request,
                                                                const ResolvedPrompt& prompt) {
  return complete_call(std::move(request), prompt, std::nullopt);
}

Result<llm::CompletionResponse, AiError> AgentRuntime::complete_call(llm::CompletionRequest request,
                                                                     const ResolvedPrompt& prompt,
                                                                     std::optional<int64_t> starts_task) {
  request.seed = config_.seed;
  request.temperature = config_.temperature;
  refresh_wall(usage_, start_);
  if (auto checked = check_call(budget_, usage_); !checked) return fail(AiError::budget(checked.error()));
  std::string model_id(llm_->model_id());
  llm::LlmClientIdentity identity = llm_->identity();
  Result<llm::CompletionResponse, llm::LlmClientError> outcome = llm_->complete(request);
  RecordedCall call = RecordedCall::make(std::move(request), std::move(model_id), std::move(identity), outcome);
  if (!starts_task) {
    std::vector<RecordedCall> batch;
    batch.push_back(std::move(call));
    DZ_CHECK(persist_llm_traces(graph_, usage_, start_, std::move(batch), prompt));
    return judge_call(std::move(outcome));
  }
  // The checks read only the usage (the call accounted) and the response, and
  // nothing leaves the run between the trace and the status change, so both
  // are judged first and a call that passes writes the two together.
  account(usage_, call);
  Result<llm::CompletionResponse, AiError> judged = judge_call(std::move(outcome));
  if (!judged) {
    std::vector<RecordedCall> batch;
    batch.push_back(std::move(call));
    DZ_CHECK(write_llm_traces(graph_, usage_, start_, std::move(batch), prompt));
    return judged;
  }
  DZ_CHECK(write_llm_trace_then_set_status(graph_, usage_, start_, std::move(call), prompt, *starts_task,
                                           TaskStatus::InProgress));
  return judged;
}

Result<llm::CompletionResponse, AiError> AgentRuntime::judge_call(
    Result<llm::CompletionResponse, llm::LlmClientError> outcome) {
  refresh_wall(usage_, start_);
  if (auto checked = check_call(budget_, usage_); !checked) return fail(AiError::budget(checked.error()));
  if (!outcome) return fail(AiError::llm(std::move(outcome).error()));
  auto refused = [](const char* why) { return fail(AiError::llm(llm::LlmClientError::backend(why))); };
  switch (outcome->finish_reason) {
    case llm::FinishReason::ToolUse:
      if (outcome->tool_calls.empty()) return refused("provider reported tool use without a dispatchable tool call");
      break;
    case llm::FinishReason::Refusal: return refused("provider refused the request");
    case llm::FinishReason::ContentFilter: return refused("provider filtered the response content");
    case llm::FinishReason::Error: return refused("provider reported an error disposition");
    case llm::FinishReason::Stop:
    case llm::FinishReason::Length: break;
  }
  return std::move(outcome).value();
}

Result<AgentReport, AiError> AgentRuntime::finish(Termination termination) {
  if (goal_id_ && termination.kind != TerminationKind::Success) {
    GoalStatus status =
        termination.kind == TerminationKind::DriftExceeded ? GoalStatus::Abandoned : GoalStatus::Active;
    DZ_CHECK(from_graph(graph_.set_goal_status(*goal_id_, status)));
  }
  AgentReport report;
  report.goal_id = goal_id_;
  report.terminated_by = termination;
  auto tasks = DZ_TRY(from_graph(graph_.tasks()));
  for (const auto& [id, task] : tasks) {
    if (task.status == TaskStatus::Done) ++report.tasks_done;
  }
  if (goal_id_) {
    auto evidence = DZ_TRY(from_graph(graph_.evidence_for_goal(*goal_id_)));
    for (const Evidence& item : evidence) {
      if (item.source == "answer") report.final_answer = item.content;
    }
  }
  report.chain_valid = DZ_TRY(from_graph(graph_.verify_chain())).valid;
  return report;
}

}  // namespace dz::ai
