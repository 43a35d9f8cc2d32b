// The two budget checks: the full one before every run-loop step (and every
// discovery round and candidate), and the narrower one around single LLM
// calls. The first failing test decides, so the order is part of the contract.
#pragma once

#include "ai/budget/agent_budget.hpp"
#include "ai/budget/budget_error.hpp"
#include "ai/budget/run_usage.hpp"
#include "base/result.hpp"

namespace dz::ai {

// True when max_cost_usd is absent, or present, finite and not negative.
bool max_cost_is_valid(const AgentBudget& budget);

// Cost limit, steps, token availability, tokens, wall, cost, proposals,
// checker calls. Requires: wall_secs refreshed by the caller.
Result<void, BudgetError> check_transition(const AgentBudget& budget, const RunUsage& usage);

// Cost limit, tokens, cost, wall; steps and discovery counters are not looked
// at. Requires: wall_secs refreshed by the caller.
Result<void, BudgetError> check_call(const AgentBudget& budget, const RunUsage& usage);

}  // namespace dz::ai
