// The method bodies of `BeliefGraph`, shared by the files that define them.
#pragma once

#include <memory>
#include <type_traits>

#include "ai/graph/belief_graph.hpp"
#include "base/result.hpp"
#include "python/binding.hpp"
#include "python/error_mapping.hpp"

namespace dz::py {

using GraphRef = std::shared_ptr<ai::BeliefGraph>;

// A graph result as a binding result: errors through `raise_graph_error`.
template <class T>
PyResult<T> from_graph(Result<T, ai::GraphError> r) {
  if (!r) return py_fail(raise_graph_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Graph work with the interpreter lock released, its error raised.
template <class Work>
auto graph_call(Work&& work) {
  return from_graph(without_gil(std::forward<Work>(work)));
}

// Runs a `BeliefGraph` method: binds the arguments into `slots`, takes a
// reference to the handle under a shared borrow, then `body(graph, slots)`.
template <size_t N, class Body>
PyObject* graph_method(const ArgumentDescription& desc, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, Body&& body) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[N > 0 ? N : 1] = {};
    if (!bind_fastcall(desc, args, nargs, kwnames, slots)) return py_fail(PendingError::fetch());
    GraphRef graph;
    {
      SharedBorrow b(borrow_counter<GraphRef>(self));
      if (!b.ok()) return py_fail(SharedBorrow::conflict());
      graph = native<GraphRef>(self);
    }
    return body(*graph, slots);
  });
}

PyResult<std::vector<int64_t>> py_take_i64_vec(PyObject* obj);

#define DZ_GRAPH_METHOD(name) PyObject* name(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)

// ---- writes
DZ_GRAPH_METHOD(graph_add_goal);
DZ_GRAPH_METHOD(graph_add_task);
DZ_GRAPH_METHOD(graph_add_hypothesis);
DZ_GRAPH_METHOD(graph_add_evidence);
DZ_GRAPH_METHOD(graph_add_reflection);
DZ_GRAPH_METHOD(graph_add_candidate);
DZ_GRAPH_METHOD(graph_add_verified_artifact);
DZ_GRAPH_METHOD(graph_set_goal_status);
DZ_GRAPH_METHOD(graph_update_task);
DZ_GRAPH_METHOD(graph_set_task_status);
DZ_GRAPH_METHOD(graph_record_task_failure);
DZ_GRAPH_METHOD(graph_set_self_model);
DZ_GRAPH_METHOD(graph_supersede_self_model);
DZ_GRAPH_METHOD(graph_record_check);
DZ_GRAPH_METHOD(graph_record_llm_call);

// ---- reads
DZ_GRAPH_METHOD(graph_get_goal);
DZ_GRAPH_METHOD(graph_get_goal_status);
DZ_GRAPH_METHOD(graph_get_task);
DZ_GRAPH_METHOD(graph_tasks);
DZ_GRAPH_METHOD(graph_next_unblocked_tasks);
DZ_GRAPH_METHOD(graph_current_self_model_id);
DZ_GRAPH_METHOD(graph_current_self_model);
DZ_GRAPH_METHOD(graph_top_scored);
DZ_GRAPH_METHOD(graph_export_verified_artifact);
DZ_GRAPH_METHOD(graph_evidence_for_goal);
DZ_GRAPH_METHOD(graph_load_llm_traces);
DZ_GRAPH_METHOD(graph_llm_model_id);
DZ_GRAPH_METHOD(graph_has_provenance);
DZ_GRAPH_METHOD(graph_verify_self_model_chain);
DZ_GRAPH_METHOD(graph_verify_chain);
DZ_GRAPH_METHOD(graph_export_audit_trail);
DZ_GRAPH_METHOD(graph_recall_relevant);

// ---- eviction
DZ_GRAPH_METHOD(graph_evict_traces);
DZ_GRAPH_METHOD(graph_evict_guarded);

#undef DZ_GRAPH_METHOD

}  // namespace dz::py
