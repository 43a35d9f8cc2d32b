// The read methods of `BeliefGraph`: records, the plan, scores, evidence,
// recorded calls, provenance and both chains.
#include "python/belief_graph_methods.hpp"
#include "python/extract.hpp"
#include "python/graph_records.hpp"
#include "python/json_conversion.hpp"
#include "python/memory/memory_records.hpp"
#include "python/record_fields.hpp"

namespace dz::py {
namespace {

const char* const kNoParams[] = {nullptr};
constexpr std::span<const char* const> kNone(kNoParams, 0);
const char* const kIdPos[] = {"id"};
const char* const kGoalIdPos[] = {"goal_id"};
const ArgumentDescription kGetGoal{"BeliefGraph", "get_goal", kIdPos, 1, {}};
const ArgumentDescription kGetGoalStatus{"BeliefGraph", "get_goal_status", kGoalIdPos, 1, {}};
const ArgumentDescription kGetTask{"BeliefGraph", "get_task", kIdPos, 1, {}};
const ArgumentDescription kTasks{"BeliefGraph", "tasks", kNone, 0, {}};
const ArgumentDescription kNextUnblocked{"BeliefGraph", "next_unblocked_tasks", kNone, 0, {}};
const ArgumentDescription kCurrentId{"BeliefGraph", "current_self_model_id", kNone, 0, {}};
const ArgumentDescription kCurrent{"BeliefGraph", "current_self_model", kNone, 0, {}};
const char* const kTopPos[] = {"kinds", "k"};
const ArgumentDescription kTopScored{"BeliefGraph", "top_scored", kTopPos, 2, {}};
const char* const kAtomPos[] = {"atom"};
const ArgumentDescription kExportVerified{"BeliefGraph", "export_verified_artifact", kAtomPos, 1, {}};
const ArgumentDescription kEvidenceForGoal{"BeliefGraph", "evidence_for_goal", kGoalIdPos, 1, {}};
const ArgumentDescription kLoadTraces{"BeliefGraph", "load_llm_traces", kNone, 0, {}};
const ArgumentDescription kModelId{"BeliefGraph", "llm_model_id", kNone, 0, {}};
const char* const kProvenancePos[] = {"action_atom", "goal_ref"};
const ArgumentDescription kHasProvenance{"BeliefGraph", "has_provenance", kProvenancePos, 2, {}};
const ArgumentDescription kVerifySelfModel{"BeliefGraph", "verify_self_model_chain", kNone, 0, {}};
const ArgumentDescription kVerifyChain{"BeliefGraph", "verify_chain", kNone, 0, {}};
const ArgumentDescription kExportTrail{"BeliefGraph", "export_audit_trail", kNone, 0, {}};
const char* const kRecallPos[] = {"query", "k"};
const ArgumentDescription kRecallRelevant{"BeliefGraph", "recall_relevant", kRecallPos, 2, {}};

ObjResult checked(PyObject* obj) {
  if (obj == nullptr) return py_fail(PendingError::fetch());
  return obj;
}

// A new list from the items, converted one by one; the first failure drops
// what was built.
template <class Items, class Convert>
ObjResult list_of(Items&& items, Convert&& convert) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return py_fail(PendingError::fetch());
  Py_ssize_t i = 0;
  for (auto& item : items) {
    ObjResult converted = convert(item);
    if (!converted) {
      Py_DECREF(list);
      return converted;
    }
    PyList_SET_ITEM(list, i++, *converted);
  }
  return list;
}

// (id, Task) tuples.
ObjResult task_list(std::vector<std::pair<int64_t, ai::Task>> tasks) {
  return list_of(tasks, [](std::pair<int64_t, ai::Task>& t) -> ObjResult {
    PyObject* task = DZ_PY_TRY(task_to_py(std::move(t.second)));
    return checked(Py_BuildValue("(LN)", static_cast<long long>(t.first), task));
  });
}

ObjResult optional_id(std::optional<int64_t> id) { return checked(py_opt_i64(id)); }

}  // namespace

PyObject* graph_get_goal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<1>(kGetGoal, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const int64_t id = DZ_PY_TRY(for_param("id", py_take_i64(a[0])));
    std::optional<ai::Goal> goal = DZ_PY_TRY(graph_call([&] { return g.get_goal(id); }));
    if (!goal) Py_RETURN_NONE;
    return goal_to_py(std::move(*goal));
  });
}

PyObject* graph_get_goal_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<1>(kGetGoalStatus, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const int64_t id = DZ_PY_TRY(for_param("goal_id", py_take_i64(a[0])));
    std::optional<ai::GoalStatus> status = DZ_PY_TRY(graph_call([&] { return g.get_goal_status(id); }));
    if (!status) Py_RETURN_NONE;
    return checked(py_text(ai::goal_status_name(*status)));
  });
}

PyObject* graph_get_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<1>(kGetTask, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const int64_t id = DZ_PY_TRY(for_param("id", py_take_i64(a[0])));
    std::optional<ai::Task> task = DZ_PY_TRY(graph_call([&] { return g.get_task(id); }));
    if (!task) Py_RETURN_NONE;
    return task_to_py(std::move(*task));
  });
}

PyObject* graph_tasks(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<0>(kTasks, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject**) -> ObjResult {
    return task_list(DZ_PY_TRY(graph_call([&] { return g.tasks(); })));
  });
}

PyObject* graph_next_unblocked_tasks(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<0>(kNextUnblocked, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject**) -> ObjResult {
    return task_list(DZ_PY_TRY(graph_call([&] { return g.next_unblocked_tasks(); })));
  });
}

PyObject* graph_current_self_model_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<0>(kCurrentId, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject**) -> ObjResult {
    return optional_id(DZ_PY_TRY(graph_call([&] { return g.current_self_model(); })));
  });
}

PyObject* graph_current_self_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<0>(kCurrent, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject**) -> ObjResult {
    std::optional<ai::SelfModel> m = DZ_PY_TRY(graph_call([&] { return g.current_self_model_record(); }));
    if (!m) Py_RETURN_NONE;
    return self_model_to_py(std::move(*m));
  });
}

PyObject* graph_top_scored(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<2>(kTopScored, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const std::vector<std::string> kinds = DZ_PY_TRY(for_param("kinds", py_take_string_vec(a[0])));
    const uint64_t k = DZ_PY_TRY(for_param("k", py_take_u64(a[1])));
    std::vector<ai::ScoredEntry> top = DZ_PY_TRY(graph_call([&] { return g.top_scored(kinds, k); }));
    return list_of(top, [](ai::ScoredEntry& e) -> ObjResult {
      return checked(Py_BuildValue("(LNd)", static_cast<long long>(e.id), py_text(e.text), e.score));
    });
  });
}

PyObject* graph_export_verified_artifact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<1>(kExportVerified, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const int64_t atom = DZ_PY_TRY(for_param("atom", py_take_i64(a[0])));
    std::optional<ai::VerifiedArtifact> v = DZ_PY_TRY(graph_call([&] { return g.export_verified_artifact(atom); }));
    if (!v) Py_RETURN_NONE;
    return verified_export_to_py(std::move(*v));
  });
}

PyObject* graph_evidence_for_goal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<1>(kEvidenceForGoal, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const int64_t goal = DZ_PY_TRY(for_param("goal_id", py_take_i64(a[0])));
    std::vector<ai::Evidence> evidence = DZ_PY_TRY(graph_call([&] { return g.evidence_for_goal(goal); }));
    return list_of(evidence, [](ai::Evidence& e) -> ObjResult {
      return checked(Py_BuildValue("(NN)", py_text(e.source), py_text(e.content)));
    });
  });
}

PyObject* graph_load_llm_traces(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<0>(kLoadTraces, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject**) -> ObjResult {
    auto traces = DZ_PY_TRY(graph_call([&] { return g.load_llm_traces(); }));
    return list_of(traces, [](std::pair<std::string, json::JsonValue>& t) -> ObjResult {
      PyObject* response = DZ_PY_TRY(json_value_to_py(t.second));
      return checked(Py_BuildValue("(NN)", py_text(t.first), response));
    });
  });
}

PyObject* graph_llm_model_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<0>(kModelId, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject**) -> ObjResult {
    return checked(py_opt_text(DZ_PY_TRY(graph_call([&] { return g.llm_model_id(); }))));
  });
}

PyObject* graph_has_provenance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<2>(kHasProvenance, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const int64_t action = DZ_PY_TRY(for_param("action_atom", py_take_i64(a[0])));
    const int64_t goal = DZ_PY_TRY(for_param("goal_ref", py_take_i64(a[1])));
    const bool has = DZ_PY_TRY(graph_call([&] { return g.has_provenance(action, goal); }));
    return checked(PyBool_FromLong(has));
  });
}

PyObject* graph_verify_self_model_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<0>(kVerifySelfModel, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject**) -> ObjResult {
    DZ_PY_TRY(graph_call([&] { return g.verify_self_model_chain(); }));
    Py_RETURN_NONE;
  });
}

PyObject* graph_verify_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<0>(kVerifyChain, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject**) -> ObjResult {
    return chain_report_to_py(DZ_PY_TRY(graph_call([&] { return g.verify_chain(); })));
  });
}

PyObject* graph_export_audit_trail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<0>(kExportTrail, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject**) -> ObjResult {
    auto trail = DZ_PY_TRY(graph_call([&] { return g.export_audit_trail(); }));
    return list_of(trail, [](ai::CoInstantiationCheck& c) { return check_to_py(std::move(c)); });
  });
}

PyObject* graph_recall_relevant(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<2>(kRecallRelevant, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const std::string query = DZ_PY_TRY(for_param("query", py_take_string(a[0])));
    const uint64_t k = DZ_PY_TRY(for_param("k", py_take_u64(a[1])));
    std::vector<mem::AtomHit> hits = DZ_PY_TRY(
        graph_call([&] { return g.recall_relevant(query, k, mem::RecallContext::narrative_default()); }));
    return atom_hit_list_to_py(std::move(hits));
  });
}

}  // namespace dz::py
