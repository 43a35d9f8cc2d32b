// AgentReport: the outcome of `Agent.run`, read-only.
#pragma once

#include "ai/agent/agent_report.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* agent_report_type();  // borrowed, created on first use
ObjResult agent_report_to_py(ai::AgentReport report);

}  // namespace dz::py
