// The Python class `TraceEvictionPolicy`: how `BeliefGraph.evict_traces`
// selects "llm_trace" atoms. Instances come only from its static methods.
#pragma once

#include "ai/graph/trace_eviction.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* trace_eviction_policy_type();

// A copy of the policy held by `obj`, or TypeError naming the class.
PyResult<ai::TraceEvictionPolicy> trace_eviction_policy_arg(PyObject* obj, const char* param);

}  // namespace dz::py
