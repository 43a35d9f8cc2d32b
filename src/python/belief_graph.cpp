#include "python/belief_graph.hpp"

#include "python/belief_graph_methods.hpp"
#include "python/class_builder.hpp"
#include "python/extract.hpp"
#include "python/memory/memory_handle.hpp"

namespace dz::py {
namespace {

const char* const kNewPos[] = {"memory", "region"};
const ArgumentDescription kNewArgs{"BeliefGraph", "__new__", kNewPos, 2, {}};

// Builds the handle only: a missing region shows on the first call.
PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[2] = {};
    if (!bind_tuple_dict(kNewArgs, args, kwargs, slots)) return py_fail(PendingError::fetch());
    PyTypeObject* memory_class = memory_type();
    if (memory_class == nullptr) return py_fail(PendingError::fetch());
    if (Py_TYPE(slots[0]) != memory_class) {
      return py_fail(not_instance_error(slots[0], "Memory").with_note("while processing 'memory'"));
    }
    EngineRef engine;
    {
      SharedBorrow b(borrow_counter<EngineRef>(slots[0]));
      if (!b.ok()) return py_fail(SharedBorrow::conflict());
      engine = native<EngineRef>(slots[0]);
    }
    std::string region = DZ_PY_TRY(for_param("region", py_take_string(slots[1])));
    PyObject* obj = make_instance(type, std::make_shared<ai::BeliefGraph>(std::move(region), std::move(engine)));
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

void graph_dealloc(PyObject* self) { destroy_instance<GraphRef>(self); }

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"add_goal", fastcall(graph_add_goal), kFast, "add_goal($self, goal)\n--\n\n"},
    {"add_task", fastcall(graph_add_task), kFast, "add_task($self, task, deps, goal_id)\n--\n\n"},
    {"add_hypothesis", fastcall(graph_add_hypothesis), kFast, "add_hypothesis($self, hypothesis, refines_goal)\n--\n\n"},
    {"add_evidence", fastcall(graph_add_evidence), kFast, "add_evidence($self, evidence, supports)\n--\n\n"},
    {"add_reflection", fastcall(graph_add_reflection), kFast, "add_reflection($self, reflection, about)\n--\n\n"},
    {"add_candidate", fastcall(graph_add_candidate), kFast, "add_candidate($self, artifact, score)\n--\n\n"},
    {"add_verified_artifact", fastcall(graph_add_verified_artifact), kFast,
     "add_verified_artifact($self, candidate_atom, kind, checker_id, checker_version, score)\n--\n\n"
     "Mint a checker-verified artifact. `kind` is `construction`|`lemma`; the\n"
     "`checker_id`/`checker_version` form the attestation stamped onto the atom."},
    {"set_goal_status", fastcall(graph_set_goal_status), kFast, "set_goal_status($self, goal_id, status)\n--\n\n"},
    {"update_task", fastcall(graph_update_task), kFast, "update_task($self, id, task)\n--\n\n"},
    {"set_task_status", fastcall(graph_set_task_status), kFast, "set_task_status($self, id, status)\n--\n\n"},
    {"record_task_failure", fastcall(graph_record_task_failure), kFast, "record_task_failure($self, id, error)\n--\n\n"},
    {"set_self_model", fastcall(graph_set_self_model), kFast,
     "set_self_model($self, self_model)\n--\n\nWrite the initial self-model (write-once; raises if one exists)."},
    {"supersede_self_model", fastcall(graph_supersede_self_model), kFast,
     "supersede_self_model($self, self_model)\n--\n\nAppend a new self-model version superseding the current head."},
    {"record_check", fastcall(graph_record_check), kFast,
     "record_check($self, check, action_atom)\n--\n\n"
     "Record a co-instantiation check as an immutable, hash-linked audit atom."},
    {"record_llm_call", fastcall(graph_record_llm_call), kFast,
     "record_llm_call($self, request_hash, model_id, response, cost_usd=None, prompt=None)\n--\n\n"
     "Record an LLM call as an immutable `llm_trace` atom (for deterministic replay)."},
    {"get_goal", fastcall(graph_get_goal), kFast, "get_goal($self, id)\n--\n\n"},
    {"get_goal_status", fastcall(graph_get_goal_status), kFast, "get_goal_status($self, goal_id)\n--\n\n"},
    {"get_task", fastcall(graph_get_task), kFast, "get_task($self, id)\n--\n\n"},
    {"tasks", fastcall(graph_tasks), kFast, "tasks($self)\n--\n\n"},
    {"next_unblocked_tasks", fastcall(graph_next_unblocked_tasks), kFast,
     "next_unblocked_tasks($self)\n--\n\nPending tasks whose every dependency is `done` (a pure DAG walk)."},
    {"current_self_model_id", fastcall(graph_current_self_model_id), kFast, "current_self_model_id($self)\n--\n\n"},
    {"current_self_model", fastcall(graph_current_self_model), kFast, "current_self_model($self)\n--\n\n"},
    {"top_scored", fastcall(graph_top_scored), kFast,
     "top_scored($self, kinds, k)\n--\n\nTop `k` atoms across `kinds` by payload score, as `(id, text, score)`."},
    {"export_verified_artifact", fastcall(graph_export_verified_artifact), kFast,
     "export_verified_artifact($self, atom)\n--\n\n"},
    {"evidence_for_goal", fastcall(graph_evidence_for_goal), kFast,
     "evidence_for_goal($self, goal_id)\n--\n\n"
     "`(source, content)` evidence for tasks refining `goal_id` (excludes audit atoms)."},
    {"recall_relevant", fastcall(graph_recall_relevant), kFast,
     "recall_relevant($self, query, k)\n--\n\nSemantically recall the `k` most relevant evidence/fact/reflection atoms."},
    {"load_llm_traces", fastcall(graph_load_llm_traces), kFast,
     "load_llm_traces($self)\n--\n\nRecorded LLM calls as `(request_hash, response)` pairs, in id order."},
    {"llm_model_id", fastcall(graph_llm_model_id), kFast, "llm_model_id($self)\n--\n\n"},
    {"has_provenance", fastcall(graph_has_provenance), kFast,
     "has_provenance($self, action_atom, goal_ref)\n--\n\n"
     "True if `action_atom` is structurally anchored to the immutable `goal_ref`."},
    {"verify_self_model_chain", fastcall(graph_verify_self_model_chain), kFast,
     "verify_self_model_chain($self)\n--\n\n"},
    {"verify_chain", fastcall(graph_verify_chain), kFast,
     "verify_chain($self)\n--\n\nReplay the audit chain, recomputing every hash; breaches are returned as data."},
    {"export_audit_trail", fastcall(graph_export_audit_trail), kFast, "export_audit_trail($self)\n--\n\n"},
    {"evict_traces", fastcall(graph_evict_traces), kFast,
     "evict_traces($self, policy)\n--\n\nForce-delete `llm_trace` atoms by policy (never the audit/self-model)."},
    {"evict_guarded", fastcall(graph_evict_guarded), kFast,
     "evict_guarded($self, policy, force=False)\n--\n\n"
     "Run a memory eviction policy; an unforced purge is refused while audit, self-model or\n"
     "verified atoms remain."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec kSpec{"BeliefGraph",
                      "BeliefGraph(memory, region)",
                      "Typed Belief-and-Goal graph over one memory region.",
                      sizeof(Instance<GraphRef>),
                      graph_new,
                      nullptr,
                      nullptr,
                      graph_dealloc,
                      kMethods,
                      nullptr};

TypeCell g_type(kSpec);

}  // namespace

PyTypeObject* belief_graph_type() { return g_type.get(); }

ObjResult wrap_belief_graph(std::shared_ptr<ai::BeliefGraph> graph) {
  PyTypeObject* type = belief_graph_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  PyObject* obj = make_instance(type, std::move(graph));
  if (obj == nullptr) return py_fail(PendingError::fetch());
  return obj;
}

}  // namespace dz::py
