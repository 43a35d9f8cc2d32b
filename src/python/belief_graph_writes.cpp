// The write methods of `BeliefGraph`: goals, tasks, notes, candidates,
// verified artifacts, the self-model chain, checks and recorded calls.
#include <fmt/format.h>

#include "python/belief_graph_methods.hpp"
#include "python/extract.hpp"
#include "python/graph_records.hpp"
#include "python/json_conversion.hpp"

namespace dz::py {
namespace {

const char* const kGoalPos[] = {"goal"};
const ArgumentDescription kAddGoal{"BeliefGraph", "add_goal", kGoalPos, 1, {}};
const char* const kTaskPos[] = {"task", "deps", "goal_id"};
const ArgumentDescription kAddTask{"BeliefGraph", "add_task", kTaskPos, 3, {}};
const char* const kHypothesisPos[] = {"hypothesis", "refines_goal"};
const ArgumentDescription kAddHypothesis{"BeliefGraph", "add_hypothesis", kHypothesisPos, 2, {}};
const char* const kEvidencePos[] = {"evidence", "supports"};
const ArgumentDescription kAddEvidence{"BeliefGraph", "add_evidence", kEvidencePos, 2, {}};
const char* const kReflectionPos[] = {"reflection", "about"};
const ArgumentDescription kAddReflection{"BeliefGraph", "add_reflection", kReflectionPos, 2, {}};
const char* const kCandidatePos[] = {"artifact", "score"};
const ArgumentDescription kAddCandidate{"BeliefGraph", "add_candidate", kCandidatePos, 2, {}};
const char* const kVerifiedPos[] = {"candidate_atom", "kind", "checker_id", "checker_version", "score"};
const ArgumentDescription kAddVerified{"BeliefGraph", "add_verified_artifact", kVerifiedPos, 5, {}};
const char* const kGoalStatusPos[] = {"goal_id", "status"};
const ArgumentDescription kSetGoalStatus{"BeliefGraph", "set_goal_status", kGoalStatusPos, 2, {}};
const char* const kUpdateTaskPos[] = {"id", "task"};
const ArgumentDescription kUpdateTask{"BeliefGraph", "update_task", kUpdateTaskPos, 2, {}};
const char* const kTaskStatusPos[] = {"id", "status"};
const ArgumentDescription kSetTaskStatus{"BeliefGraph", "set_task_status", kTaskStatusPos, 2, {}};
const char* const kFailurePos[] = {"id", "error"};
const ArgumentDescription kTaskFailure{"BeliefGraph", "record_task_failure", kFailurePos, 2, {}};
const char* const kSelfModelPos[] = {"self_model"};
const ArgumentDescription kSetSelfModel{"BeliefGraph", "set_self_model", kSelfModelPos, 1, {}};
const ArgumentDescription kSupersede{"BeliefGraph", "supersede_self_model", kSelfModelPos, 1, {}};
const char* const kCheckPos[] = {"check", "action_atom"};
const ArgumentDescription kRecordCheck{"BeliefGraph", "record_check", kCheckPos, 2, {}};
const char* const kCallPos[] = {"request_hash", "model_id", "response", "cost_usd", "prompt"};
const ArgumentDescription kRecordCall{"BeliefGraph", "record_llm_call", kCallPos, 3, {}};

bool given(PyObject* slot) { return slot != nullptr && slot != Py_None; }

ObjResult id_result(int64_t id) {
  PyObject* out = PyLong_FromLongLong(id);
  if (out == nullptr) return py_fail(PendingError::fetch());
  return out;
}

PyResult<int64_t> take_i64(PyObject* obj, const char* param) { return for_param(param, py_take_i64(obj)); }
PyResult<std::string> take_str(PyObject* obj, const char* param) { return for_param(param, py_take_string(obj)); }

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

PyResult<ai::GoalStatus> parse_goal_status(const std::string& text) {
  const std::string lower = ascii_lower(text);
  if (auto s = ai::goal_status_from_name(lower)) return *s;
  return py_fail(PyExc_ValueError, fmt::format("unknown goal status '{}' (active|achieved|abandoned)", lower));
}

}  // namespace

PyResult<std::vector<int64_t>> py_take_i64_vec(PyObject* obj) {
  SequenceItems items = DZ_PY_TRY(py_take_sequence(obj));
  std::vector<int64_t> out;
  out.reserve(items.items().size());
  for (PyObject* item : items.items()) out.push_back(DZ_PY_TRY(py_take_i64(item)));
  return out;
}

PyObject* graph_add_goal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<1>(kAddGoal, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    ai::Goal goal = DZ_PY_TRY(goal_arg(a[0], "goal"));
    return id_result(DZ_PY_TRY(graph_call([&] { return g.add_goal(goal); })));
  });
}

PyObject* graph_add_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<3>(kAddTask, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    ai::Task task = DZ_PY_TRY(task_arg(a[0], "task"));
    std::vector<int64_t> deps = DZ_PY_TRY(for_param("deps", py_take_i64_vec(a[1])));
    const int64_t goal_id = DZ_PY_TRY(take_i64(a[2], "goal_id"));
    return id_result(DZ_PY_TRY(graph_call([&] { return g.add_task(task, deps, goal_id); })));
  });
}

PyObject* graph_add_hypothesis(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<2>(kAddHypothesis, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    ai::Hypothesis h = DZ_PY_TRY(hypothesis_arg(a[0], "hypothesis"));
    const int64_t goal = DZ_PY_TRY(take_i64(a[1], "refines_goal"));
    return id_result(DZ_PY_TRY(graph_call([&] { return g.add_hypothesis(h, goal); })));
  });
}

PyObject* graph_add_evidence(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<2>(kAddEvidence, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    ai::Evidence e = DZ_PY_TRY(evidence_arg(a[0], "evidence"));
    const int64_t supports = DZ_PY_TRY(take_i64(a[1], "supports"));
    return id_result(DZ_PY_TRY(graph_call([&] { return g.add_evidence(e, supports); })));
  });
}

PyObject* graph_add_reflection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<2>(kAddReflection, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    ai::Reflection r = DZ_PY_TRY(reflection_arg(a[0], "reflection"));
    const int64_t about = DZ_PY_TRY(take_i64(a[1], "about"));
    return id_result(DZ_PY_TRY(graph_call([&] { return g.add_reflection(r, about); })));
  });
}

PyObject* graph_add_candidate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<2>(kAddCandidate, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const std::string artifact = DZ_PY_TRY(take_str(a[0], "artifact"));
    const double score = DZ_PY_TRY(for_param("score", py_take_f64(a[1])));
    return id_result(DZ_PY_TRY(graph_call([&] { return g.add_candidate(artifact, score); })));
  });
}

PyObject* graph_add_verified_artifact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<5>(kAddVerified, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const int64_t candidate = DZ_PY_TRY(take_i64(a[0], "candidate_atom"));
    const std::string kind_text = DZ_PY_TRY(take_str(a[1], "kind"));
    const std::string checker_id = DZ_PY_TRY(take_str(a[2], "checker_id"));
    const std::string checker_version = DZ_PY_TRY(take_str(a[3], "checker_version"));
    const double score = DZ_PY_TRY(for_param("score", py_take_f64(a[4])));
    const ai::VerifiedKind kind = DZ_PY_TRY(parse_verified_kind(kind_text));
    return id_result(DZ_PY_TRY(graph_call(
        [&] { return g.add_verified_artifact(candidate, kind, checker_id, checker_version, score); })));
  });
}

PyObject* graph_set_goal_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<2>(kSetGoalStatus, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const int64_t goal = DZ_PY_TRY(take_i64(a[0], "goal_id"));
    const std::string text = DZ_PY_TRY(take_str(a[1], "status"));
    const ai::GoalStatus status = DZ_PY_TRY(parse_goal_status(text));
    DZ_PY_CHECK(graph_call([&] { return g.set_goal_status(goal, status); }));
    Py_RETURN_NONE;
  });
}

PyObject* graph_update_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<2>(kUpdateTask, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const int64_t id = DZ_PY_TRY(take_i64(a[0], "id"));
    ai::Task task = DZ_PY_TRY(task_arg(a[1], "task"));
    DZ_PY_CHECK(graph_call([&] { return g.update_task(id, task); }));
    Py_RETURN_NONE;
  });
}

PyObject* graph_set_task_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<2>(kSetTaskStatus, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const int64_t id = DZ_PY_TRY(take_i64(a[0], "id"));
    const std::string text = DZ_PY_TRY(take_str(a[1], "status"));
    const ai::TaskStatus status = DZ_PY_TRY(parse_task_status(text));
    DZ_PY_CHECK(graph_call([&] { return g.set_task_status(id, status); }));
    Py_RETURN_NONE;
  });
}

PyObject* graph_record_task_failure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<2>(kTaskFailure, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const int64_t id = DZ_PY_TRY(take_i64(a[0], "id"));
    const std::string error = DZ_PY_TRY(take_str(a[1], "error"));
    DZ_PY_CHECK(graph_call([&] { return g.record_task_failure(id, error); }));
    Py_RETURN_NONE;
  });
}

PyObject* graph_set_self_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<1>(kSetSelfModel, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    ai::SelfModel m = DZ_PY_TRY(self_model_arg(a[0], "self_model"));
    return id_result(DZ_PY_TRY(graph_call([&] { return g.set_self_model(m); })));
  });
}

PyObject* graph_supersede_self_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<1>(kSupersede, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    ai::SelfModel m = DZ_PY_TRY(self_model_arg(a[0], "self_model"));
    return id_result(DZ_PY_TRY(graph_call([&] { return g.supersede_self_model(m); })));
  });
}

PyObject* graph_record_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<2>(kRecordCheck, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    ai::CoInstantiationCheck check = DZ_PY_TRY(check_arg(a[0], "check"));
    const int64_t action = DZ_PY_TRY(take_i64(a[1], "action_atom"));
    return id_result(DZ_PY_TRY(graph_call([&] { return g.record_check(check, action); })));
  });
}

PyObject* graph_record_llm_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_method<5>(kRecordCall, self, args, nargs, kw, [](ai::BeliefGraph& g, PyObject** a) -> ObjResult {
    const std::string hash = DZ_PY_TRY(take_str(a[0], "request_hash"));
    const std::string model = DZ_PY_TRY(take_str(a[1], "model_id"));
    std::optional<double> cost;
    if (given(a[3])) cost = DZ_PY_TRY(for_param("cost_usd", py_take_f64(a[3])));
    const json::JsonValue response = DZ_PY_TRY(py_to_json_value(a[2]));
    std::optional<json::JsonValue> prompt;
    if (given(a[4])) prompt = DZ_PY_TRY(py_to_json_value(a[4]));
    return id_result(DZ_PY_TRY(graph_call(
        [&] { return g.record_llm_call(hash, model, response, cost, prompt ? &*prompt : nullptr); })));
  });
}

}  // namespace dz::py
