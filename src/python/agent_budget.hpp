// AgentBudget: the hard caps of an agent run as a Python record.
#pragma once

#include "ai/budget/agent_budget.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* agent_budget_type();  // borrowed, created on first use

}  // namespace dz::py
