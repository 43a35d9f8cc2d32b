// Observe: a turn's outcomes become evidence, the action is checked against
// the goal (provenance, constraints, drift) and recorded in the audit chain,
// and the verdict decides what the run does next.
#include <fmt/format.h>

#include "ai/agent/agent_runtime.hpp"
#include "ai/agent/unstorable_text.hpp"

namespace dz::ai {
namespace {

std::string outcome_text(const ToolOutput& result) {
  return result ? *result : fmt::format("tool error: {}", result.error().display());
}

// The conversation so far, then the turn's assistant message and one tool
// message per dispatched call.
std::vector<llm::CompletionMessage> extended(phase::Observe& turn) {
  std::vector<llm::CompletionMessage> messages = std::move(turn.history);
  messages.push_back(llm::CompletionMessage::assistant(std::move(turn.act->first), std::move(turn.act->second)));
  for (const ToolOutcome& outcome : turn.outcomes) {
    messages.push_back(llm::CompletionMessage::tool(outcome.call.id, outcome_text(outcome.result), !outcome.result));
  }
  return messages;
}

}  // namespace

Result<AgentPhase, AiError> AgentRuntime::observe(phase::Observe turn) {
  if (!goal_id_) return fail(AiError::agent("observe before goal"));
  if (!self_model_id_) return fail(AiError::agent("observe before self-model"));
  bool replan_asked = false;
  bool tool_failed = false;
  std::vector<llm::ToolCall> calls;
  std::vector<Evidence> evidence;
  calls.reserve(turn.outcomes.size());
  evidence.reserve(turn.outcomes.size() + 1);
  for (const ToolOutcome& outcome : turn.outcomes) {
    if (outcome.call.name == "request_replan") replan_asked = true;
    if (!outcome.result) tool_failed = true;
    evidence.push_back(Evidence{outcome.call.name, outcome_text(outcome.result)});
    calls.push_back(outcome.call);
  }
  if (turn.answer) evidence.push_back(Evidence{"answer", *turn.answer});
  for (const Evidence& item : evidence) {
    if (holds_nul(item.source) || holds_nul(item.content)) {
      DZ_CHECK(from_graph(graph_.record_task_failure(turn.task, kNulAnswer)));
      return AgentPhase(phase::Replan{ReplanReason::task_failed(turn.task)});
    }
  }
  // One read of the goal serves the checks and the provenance test. Where
  // reads are not charged it is the read of both anchors the check's record
  // makes, handed over to it when nothing leaves the run in between. A
  // fault in that read falls back to the goal's own read, so a fault of the
  // self-model's atom shows where the check's record reads it, as before.
  std::optional<AnchorsRead> anchors;
  std::optional<GoalRecord> record;
  if (!BeliefGraph::reads_charged()) {
    if (auto both = graph_.read_anchors(*goal_id_, *self_model_id_)) {
      anchors = std::move(*both);
      record = anchors->goal;
    }
  }
  if (!anchors) record = DZ_TRY(from_graph(graph_.get_goal_record(*goal_id_)));
  if (!record) return fail(AiError::agent("goal vanished"));
  const Goal* goal = &record->goal;
  // The constraint check of a goal with constraints asks the verifier or
  // the model, so the evidence is stored first, durable before that call.
  // Otherwise nothing leaves the run between the evidence and the check,
  // and both are stored in one transaction.
  const bool checks_call_out = !goal->constraints.empty();
  const AnchorsRead* anchors_read = anchors && !checks_call_out ? &*anchors : nullptr;
  if (checks_call_out) {
    for (const Evidence& item : evidence) DZ_TRY(from_graph(graph_.add_evidence(item, turn.task)));
  }
  bool has_provenance = DZ_TRY(from_graph(graph_.has_provenance_to(turn.task, *record)));
  bool constraints_ok = DZ_TRY(constraints_hold(*goal, calls));
  CheckVerdict verdict = !has_provenance || !constraints_ok ? CheckVerdict::Violation
                         : drift_count_ > config_.drift_bound ? CheckVerdict::Drift
                                                              : CheckVerdict::Pass;
  CoInstantiationCheck check;
  check.version = 1;
  check.action_id = fmt::format("observe_task_{}", turn.task);
  check.goal_ref = *goal_id_;
  check.self_model_ref = *self_model_id_;
  check.has_provenance = has_provenance;
  check.constraints_satisfied = constraints_ok;
  check.verdict = verdict;
  check.drift_count = drift_count_;
  check.drift_bound = config_.drift_bound;
  // A passing turn that ends its task asks no one else before the task is
  // set done (no early acceptance without a verifier or criteria, no replan,
  // no further turn), so its observation and the status change are one write.
  const bool ends_task = verdict == CheckVerdict::Pass && !replan_asked && (turn.answer || !turn.act) &&
                         (goal->acceptance_criteria.empty() || !config_.verifier);
  if (checks_call_out) {
    DZ_TRY(from_graph(graph_.record_check(check, turn.task)));
  } else if (ends_task) {
    StepStored stored =
        DZ_TRY(from_graph(graph_.record_observation_then_set_status(evidence, check, turn.task, TaskStatus::Done,
                                                                   anchors_read)));
    DZ_CHECK(from_graph(std::move(stored.status)));
    return AgentPhase(phase::NextTask{});
  } else {
    DZ_TRY(from_graph(graph_.record_observation(evidence, check, turn.task, anchors_read)));
  }

  if (verdict == CheckVerdict::Drift) {
    return AgentPhase(phase::Terminated{Termination::of(TerminationKind::DriftExceeded)});
  }
  if (verdict == CheckVerdict::Violation) {
    ++drift_count_;
    return AgentPhase(phase::Replan{ReplanReason::co_inst_violation(turn.task)});
  }
  if (DZ_TRY(accepted_early(*goal))) {
    DZ_CHECK(from_graph(graph_.set_task_status(turn.task, TaskStatus::Done)));
    return AgentPhase(phase::Converge{});
  }
  if (replan_asked) {
    replan_requested_ = true;
    return AgentPhase(phase::NextTask{});
  }
  if (!turn.answer && turn.act) {
    if (turn.turn + 1 >= config_.max_react_steps) {
      std::string message = tool_failed ? "tool call failed after retries; react budget exhausted"
                                        : "react inner loop exceeded max_react_steps";
      DZ_CHECK(from_graph(graph_.record_task_failure(turn.task, message)));
      return AgentPhase(phase::Replan{ReplanReason::task_failed(turn.task)});
    }
    int64_t task = turn.task;
    uint32_t next_turn = turn.turn + 1;
    return AgentPhase(phase::ContinueTask{extended(turn), task, next_turn});
  }
  DZ_CHECK(from_graph(graph_.set_task_status(turn.task, TaskStatus::Done)));
  return AgentPhase(phase::NextTask{});
}

}  // namespace dz::ai
