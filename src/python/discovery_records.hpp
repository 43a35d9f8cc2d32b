// DiscoveryGoal, the settings of a discovery search, and DiscoveryReport,
// its outcome; both read-only once made.
#pragma once

#include "ai/agent/discovery.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* discovery_goal_type();    // borrowed, created on first use
PyTypeObject* discovery_report_type();  // borrowed, created on first use

// A copy of a DiscoveryGoal argument; TypeError noting `param` otherwise.
PyResult<ai::DiscoveryGoal> discovery_goal_arg(PyObject* obj, const char* param);
ObjResult discovery_report_to_py(ai::DiscoveryReport report);

}  // namespace dz::py
