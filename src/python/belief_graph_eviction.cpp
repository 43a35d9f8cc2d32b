// The eviction methods of `BeliefGraph`.
#include "python/belief_graph_methods.hpp"
#include "python/trace_eviction_policy.hpp"

namespace dz::py {
namespace {

const char* const kPolicyPos[] = {"policy"};
const ArgumentDescription kEvictTraces{"BeliefGraph", "evict_traces", kPolicyPos, 1, {}};

}  // namespace

PyObject* graph_evict_traces(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<1>(kEvictTraces, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const ai::TraceEvictionPolicy policy = DZ_PY_TRY(trace_eviction_policy_arg(a[0], "policy"));
    const uint64_t removed = DZ_PY_TRY(graph_call([&] { return g.evict_traces(policy); }));
    PyObject* out = PyLong_FromUnsignedLongLong(removed);
    if (out == nullptr) return py_fail(PendingError::fetch());
    return out;
  });
}

}  // namespace dz::py
