// Judging the agent's work: the constraint check after every turn, the early
// acceptance gate, and the Converge phase. Every judgement fails closed: a
// verifier error or a critic without a usable verdict never counts as
// compliant or accepted.
#include <fmt/format.h>

#include "ai/agent/agent_runtime.hpp"
#include "ai/agent/constraint_rules.hpp"
#include "ai/agent/critic.hpp"

namespace dz::ai {
namespace {

std::vector<EvidenceItem> evidence_items(const std::vector<Evidence>& evidence) {
  std::vector<EvidenceItem> items;
  items.reserve(evidence.size());
  for (const Evidence& e : evidence) items.push_back({e.source, e.content});
  return items;
}

bool satisfied(const Result<Verdict, VerifierError>& verdict) { return verdict && verdict->satisfied; }

}  // namespace

Result<bool, AiError> AgentRuntime::constraints_hold(const Goal& goal, const std::vector<llm::ToolCall>& calls) {
  ConstraintRules rules = constraint_rules(goal.constraints, tools_);
  for (const llm::ToolCall& call : calls) {
    if (!tools_.contains(call.name) || !keeps_rules(rules, call.name, tools_)) return false;
  }
  if (goal.constraints.empty()) return true;
  if (config_.verifier) {
    return satisfied(config_.verifier->verify(CheckRequest{goal, calls, {}, CheckKind::Constraint}));
  }
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const llm::ToolCall& call : calls) names.push_back(call.name);
  ResolvedPrompt prompt = resolve(PromptId::ConstraintCritic);
  llm::CompletionResponse response =
      DZ_TRY(complete(critic_request(prompt.text, constraint_critic_text(goal.constraints, names)), prompt));
  std::optional<CriticVerdict> verdict = read_verdict(response);
  return verdict && verdict->satisfied;
}

Result<bool, AiError> AgentRuntime::verifier_accepts(const Goal& goal, int64_t goal_id) {
  auto evidence = DZ_TRY(from_graph(graph_.evidence_for_goal(goal_id)));
  return satisfied(config_.verifier->verify(CheckRequest{goal, {}, evidence_items(evidence), CheckKind::Acceptance}));
}

Result<bool, AiError> AgentRuntime::accepted_early(const Goal& goal) {
  if (goal.acceptance_criteria.empty() || !config_.verifier) return false;
  if (!config_.verifier->checker_identity()) return false;
  return verifier_accepts(goal, *goal_id_);
}

Result<bool, AiError> AgentRuntime::critic_accepts(const Goal& goal, int64_t goal_id) {
  auto evidence = DZ_TRY(from_graph(graph_.evidence_for_goal(goal_id)));
  std::vector<EvidenceEntry> entries;
  entries.reserve(evidence.size());
  for (const Evidence& e : evidence) entries.push_back({e.source, e.content});
  ResolvedPrompt prompt = resolve(PromptId::AcceptanceCritic);
  llm::CompletionResponse response = DZ_TRY(complete(
      critic_request(prompt.text, acceptance_critic_text(goal.prompt, goal.acceptance_criteria, entries)), prompt));
  std::optional<CriticVerdict> verdict = read_verdict(response);
  return verdict && verdict->satisfied;
}

Result<AgentPhase, AiError> AgentRuntime::converge() {
  if (!goal_id_) return AgentPhase(phase::Terminated{Termination::of(TerminationKind::Incomplete)});
  if (!self_model_id_) return fail(AiError::agent("converge before self-model"));
  auto goal = DZ_TRY(from_graph(graph_.get_goal(*goal_id_)));
  if (!goal) return fail(AiError::agent("goal vanished"));
  bool accepted = false;
  if (config_.verifier) {
    accepted = config_.verifier->checker_identity() || !goal->acceptance_criteria.empty()
                   ? DZ_TRY(verifier_accepts(*goal, *goal_id_))
                   : true;
  } else {
    accepted = goal->acceptance_criteria.empty() ? true : DZ_TRY(critic_accepts(*goal, *goal_id_));
  }
  CoInstantiationCheck check;
  check.version = 1;
  check.action_id = fmt::format("converge_goal_{}", *goal_id_);
  check.goal_ref = *goal_id_;
  check.self_model_ref = *self_model_id_;
  check.has_provenance = true;
  check.constraints_satisfied = accepted;
  check.verdict = accepted ? CheckVerdict::Pass : CheckVerdict::Violation;
  check.drift_count = 0;
  check.drift_bound = config_.drift_bound;
  if (accepted) {
    // Nothing leaves the run between the check and the status: one write.
    DZ_CHECK(from_graph(graph_.record_check_then_set_goal_status(check, *goal_id_, GoalStatus::Achieved)));
    return AgentPhase(phase::Terminated{Termination::of(TerminationKind::Success)});
  }
  DZ_TRY(from_graph(graph_.record_check(check, *goal_id_)));
  if (replans_ >= config_.max_replans) {
    return AgentPhase(phase::Terminated{Termination::of(TerminationKind::Incomplete)});
  }
  ++replans_;
  return AgentPhase(phase::Plan{});
}

}  // namespace dz::ai
