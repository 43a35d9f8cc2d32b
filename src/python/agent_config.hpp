// AgentConfig: an agent's tuning, recall context and prompt overrides,
// mutable until an Agent copies it.
#pragma once

#include "ai/agent/agent_config.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* agent_config_type();  // borrowed, created on first use

}  // namespace dz::py
