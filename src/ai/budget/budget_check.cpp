#include "ai/budget/budget_check.hpp"

namespace dz::ai {
namespace {

Result<void, BudgetError> check_tokens(const AgentBudget& budget, const RunUsage& usage) {
  if (!usage.tokens_known) return fail(BudgetError::usage_unavailable(UsageFigure::Tokens));
  if (usage.tokens >= budget.max_tokens) return fail(BudgetError::exceeded(BudgetCap::Tokens));
  return {};
}

// Only a present cap looks at cost: an uncapped run goes on without knowing it.
Result<void, BudgetError> check_cost(const AgentBudget& budget, const RunUsage& usage) {
  if (!budget.max_cost_usd) return {};
  if (!usage.cost_known || !cost_is_valid(usage.cost_usd)) {
    return fail(BudgetError::usage_unavailable(UsageFigure::Cost));
  }
  if (usage.cost_usd >= *budget.max_cost_usd) return fail(BudgetError::exceeded(BudgetCap::Cost));
  return {};
}

Result<void, BudgetError> check_wall(const AgentBudget& budget, const RunUsage& usage) {
  if (usage.wall_secs >= budget.max_wall_secs) return fail(BudgetError::exceeded(BudgetCap::Wall));
  return {};
}

}  // namespace

bool max_cost_is_valid(const AgentBudget& budget) {
  return !budget.max_cost_usd || cost_is_valid(*budget.max_cost_usd);
}

Result<void, BudgetError> check_transition(const AgentBudget& budget, const RunUsage& usage) {
  if (!max_cost_is_valid(budget)) return fail(BudgetError::invalid_cost_limit());
  if (usage.steps >= budget.max_steps) return fail(BudgetError::exceeded(BudgetCap::Steps));
  DZ_CHECK(check_tokens(budget, usage));
  DZ_CHECK(check_wall(budget, usage));
  DZ_CHECK(check_cost(budget, usage));
  if (usage.proposals >= budget.max_proposals) return fail(BudgetError::exceeded(BudgetCap::Proposals));
  if (usage.checker_calls >= budget.max_checker_calls) return fail(BudgetError::exceeded(BudgetCap::CheckerCalls));
  return {};
}

Result<void, BudgetError> check_call(const AgentBudget& budget, const RunUsage& usage) {
  if (!max_cost_is_valid(budget)) return fail(BudgetError::invalid_cost_limit());
  DZ_CHECK(check_tokens(budget, usage));
  DZ_CHECK(check_cost(budget, usage));
  DZ_CHECK(check_wall(budget, usage));
  return {};
}

}  // namespace dz::ai
