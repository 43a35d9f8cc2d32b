// The eviction methods of `BeliefGraph`.
#include "python/belief_graph_methods.hpp"
#include "python/extract.hpp"
#include "python/memory/erasure_records.hpp"
#include "python/trace_eviction_policy.hpp"

namespace dz::py {
namespace {

const char* const kPolicyPos[] = {"policy"};
const ArgumentDescription kEvictTraces{"BeliefGraph", "evict_traces", kPolicyPos, 1, {}};
const char* const kGuardedPos[] = {"policy", "force"};
const ArgumentDescription kEvictGuarded{"BeliefGraph", "evict_guarded", kGuardedPos, 1, {}};

ObjResult count_result(uint64_t removed) {
  PyObject* out = PyLong_FromUnsignedLongLong(removed);
  if (out == nullptr) return py_fail(PendingError::fetch());
  return out;
}

}  // namespace

PyObject* graph_evict_traces(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<1>(kEvictTraces, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const ai::TraceEvictionPolicy policy = DZ_PY_TRY(trace_eviction_policy_arg(a[0], "policy"));
    return count_result(DZ_PY_TRY(graph_call([&] { return g.evict_traces(policy); })));
  });
}

PyObject* graph_evict_guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<2>(kEvictGuarded, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const mem::EvictionPolicy policy = DZ_PY_TRY(eviction_policy_arg(a[0], "policy"));
    // An omitted force is false; None is not a bool and is refused.
    bool force = false;
    if (a[1] != nullptr) force = DZ_PY_TRY(for_param("force", py_take_bool(a[1])));
    return count_result(DZ_PY_TRY(graph_call([&] { return g.evict_guarded(policy, force); })));
  });
}

}  // namespace dz::py
