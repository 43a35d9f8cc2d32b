// The graph records made from Python: Goal, Task, Evidence, Reflection,
// Hypothesis and SelfModel, with the two name parsers.
#include "python/graph_records.hpp"

#include <fmt/format.h>

#include "python/class_builder.hpp"
#include "python/extract.hpp"
#include "python/memory/repr_text.hpp"
#include "python/record_fields.hpp"

namespace dz::py {

PyObject* py_text_list(const std::vector<std::string>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = py_text(items[i]);
    if (s == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

namespace {

bool given(PyObject* slot) { return slot != nullptr && slot != Py_None; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <class T>
void dealloc(PyObject* self) {
  destroy_instance<T>(self);
}

// Builds an instance of the constructor's own class from converted fields.
template <class T, size_t N, class Convert>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs, const ArgumentDescription& desc,
                    Convert&& convert) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[N] = {};
    if (!bind_tuple_dict(desc, args, kwargs, slots)) return py_fail(PendingError::fetch());
    T value = DZ_PY_TRY(convert(slots));
    return wrap_record(type, std::move(value));
  });
}

constexpr PyGetSetDef kEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

// ---------------------------------------------------------------- Goal

const char* const kGoalPos[] = {"prompt"};
const KeywordParam kGoalKw[] = {{"acceptance_criteria", false}, {"constraints", false}, {"target", false}};
const ArgumentDescription kGoalArgs{"Goal", "__new__", kGoalPos, 1, kGoalKw};

PyObject* goal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return construct<ai::Goal, 4>(type, args, kwargs, kGoalArgs, [](PyObject** s) -> PyResult<ai::Goal> {
    ai::Goal g;
    g.prompt = DZ_PY_TRY(for_param("prompt", py_take_string(s[0])));
    if (given(s[1])) g.acceptance_criteria = DZ_PY_TRY(for_param("acceptance_criteria", py_take_string_vec(s[1])));
    if (given(s[2])) g.constraints = DZ_PY_TRY(for_param("constraints", py_take_string_vec(s[2])));
    if (given(s[3])) g.target = DZ_PY_TRY(for_param("target", py_take_string(s[3])));
    return g;
  });
}

PyObject* goal_repr(PyObject* self) {
  return read_record<ai::Goal>(self, [](const ai::Goal& g) { return py_text("Goal(prompt=" + quoted_text(g.prompt) + ")"); });
}

PyGetSetDef kGoalGetSet[] = {
    {"prompt", [](PyObject* self, void*) { return read_record<ai::Goal>(self, [](const ai::Goal& g) { return py_text(g.prompt); }); },
     nullptr, nullptr, nullptr},
    {"acceptance_criteria",
     [](PyObject* self, void*) {
       return read_record<ai::Goal>(self, [](const ai::Goal& g) { return py_text_list(g.acceptance_criteria); });
     },
     nullptr, nullptr, nullptr},
    {"constraints",
     [](PyObject* self, void*) {
       return read_record<ai::Goal>(self, [](const ai::Goal& g) { return py_text_list(g.constraints); });
     },
     nullptr, nullptr, nullptr},
    {"target",
     [](PyObject* self, void*) { return read_record<ai::Goal>(self, [](const ai::Goal& g) { return py_opt_text(g.target); }); },
     nullptr, nullptr, nullptr},
    kEnd,
};

const ClassSpec kGoalSpec{"Goal",
                          "Goal(prompt, *, acceptance_criteria=None, constraints=None, target=None)",
                          "A crystallized goal: what \"done\" means plus the bounds to respect.",
                          sizeof(Instance<ai::Goal>),
                          goal_new,
                          goal_repr,
                          nullptr,
                          dealloc<ai::Goal>,
                          nullptr,
                          kGoalGetSet};

// ---------------------------------------------------------------- Task

const char* const kTaskPos[] = {"description"};
const KeywordParam kTaskKw[] = {{"status", false}, {"attempts", false}, {"last_error", false}};
const ArgumentDescription kTaskArgs{"Task", "__new__", kTaskPos, 1, kTaskKw};

PyObject* task_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return construct<ai::Task, 4>(type, args, kwargs, kTaskArgs, [](PyObject** s) -> PyResult<ai::Task> {
    ai::Task t;
    t.description = DZ_PY_TRY(for_param("description", py_take_string(s[0])));
    std::string status = "pending";
    if (s[1] != nullptr) status = DZ_PY_TRY(for_param("status", py_take_string(s[1])));
    if (s[2] != nullptr) t.attempts = DZ_PY_TRY(for_param("attempts", py_take_u32(s[2])));
    if (given(s[3])) t.last_error = DZ_PY_TRY(for_param("last_error", py_take_string(s[3])));
    // The status is parsed once every argument has converted.
    t.status = DZ_PY_TRY(parse_task_status(status));
    return t;
  });
}

PyObject* task_repr(PyObject* self) {
  return read_record<ai::Task>(self, [](const ai::Task& t) {
    return py_text("Task(description=" + quoted_text(t.description) + ", status=" +
                   std::string(ai::task_status_name(t.status)) + ")");
  });
}

PyGetSetDef kTaskGetSet[] = {
    {"description",
     [](PyObject* self, void*) { return read_record<ai::Task>(self, [](const ai::Task& t) { return py_text(t.description); }); },
     nullptr, nullptr, nullptr},
    {"status",
     [](PyObject* self, void*) {
       return read_record<ai::Task>(self, [](const ai::Task& t) { return py_text(ai::task_status_name(t.status)); });
     },
     nullptr, nullptr, nullptr},
    {"attempts",
     [](PyObject* self, void*) {
       return read_record<ai::Task>(self, [](const ai::Task& t) { return PyLong_FromUnsignedLong(t.attempts); });
     },
     nullptr, nullptr, nullptr},
    {"last_error",
     [](PyObject* self, void*) { return read_record<ai::Task>(self, [](const ai::Task& t) { return py_opt_text(t.last_error); }); },
     nullptr, nullptr, nullptr},
    kEnd,
};

const ClassSpec kTaskSpec{"Task",
                          "Task(description, *, status=\"pending\", attempts=0, last_error=None)",
                          "A subtask in the plan DAG.",
                          sizeof(Instance<ai::Task>),
                          task_new,
                          task_repr,
                          nullptr,
                          dealloc<ai::Task>,
                          nullptr,
                          kTaskGetSet};

// ---------------------------------------------------------------- Evidence

const char* const kEvidencePos[] = {"source", "content"};
const ArgumentDescription kEvidenceArgs{"Evidence", "__new__", kEvidencePos, 2, {}};

PyObject* evidence_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return construct<ai::Evidence, 2>(type, args, kwargs, kEvidenceArgs, [](PyObject** s) -> PyResult<ai::Evidence> {
    ai::Evidence e;
    e.source = DZ_PY_TRY(for_param("source", py_take_string(s[0])));
    e.content = DZ_PY_TRY(for_param("content", py_take_string(s[1])));
    return e;
  });
}

PyGetSetDef kEvidenceGetSet[] = {
    {"source",
     [](PyObject* self, void*) { return read_record<ai::Evidence>(self, [](const ai::Evidence& e) { return py_text(e.source); }); },
     nullptr, nullptr, nullptr},
    {"content",
     [](PyObject* self, void*) { return read_record<ai::Evidence>(self, [](const ai::Evidence& e) { return py_text(e.content); }); },
     nullptr, nullptr, nullptr},
    kEnd,
};

const ClassSpec kEvidenceSpec{"Evidence",
                              "Evidence(source, content)",
                              "An observation or tool result, linked to what it was `derived_from`.",
                              sizeof(Instance<ai::Evidence>),
                              evidence_new,
                              nullptr,
                              nullptr,
                              dealloc<ai::Evidence>,
                              nullptr,
                              kEvidenceGetSet};

// ---------------------------------------------------------------- Reflection, Hypothesis

template <class T>
PyResult<T> text_and_confidence(PyObject** s, const char* text_param) {
  T value;
  std::string text = DZ_PY_TRY(for_param(text_param, py_take_string(s[0])));
  if constexpr (std::is_same_v<T, ai::Reflection>) {
    value.insight = std::move(text);
  } else {
    value.summary = std::move(text);
  }
  if (s[1] != nullptr) value.confidence = static_cast<float>(DZ_PY_TRY(for_param("confidence", py_take_f64(s[1]))));
  return value;
}

const char* const kReflectionPos[] = {"insight", "confidence"};
const ArgumentDescription kReflectionArgs{"Reflection", "__new__", kReflectionPos, 1, {}};
const char* const kHypothesisPos[] = {"summary", "confidence"};
const ArgumentDescription kHypothesisArgs{"Hypothesis", "__new__", kHypothesisPos, 1, {}};

PyObject* reflection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return construct<ai::Reflection, 2>(type, args, kwargs, kReflectionArgs,
                                      [](PyObject** s) { return text_and_confidence<ai::Reflection>(s, "insight"); });
}
PyObject* hypothesis_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return construct<ai::Hypothesis, 2>(type, args, kwargs, kHypothesisArgs,
                                      [](PyObject** s) { return text_and_confidence<ai::Hypothesis>(s, "summary"); });
}

PyGetSetDef kReflectionGetSet[] = {
    {"insight",
     [](PyObject* self, void*) { return read_record<ai::Reflection>(self, [](const ai::Reflection& r) { return py_text(r.insight); }); },
     nullptr, nullptr, nullptr},
    {"confidence",
     [](PyObject* self, void*) {
       return read_record<ai::Reflection>(self, [](const ai::Reflection& r) { return PyFloat_FromDouble(r.confidence); });
     },
     nullptr, nullptr, nullptr},
    kEnd,
};

PyGetSetDef kHypothesisGetSet[] = {
    {"summary",
     [](PyObject* self, void*) { return read_record<ai::Hypothesis>(self, [](const ai::Hypothesis& h) { return py_text(h.summary); }); },
     nullptr, nullptr, nullptr},
    {"confidence",
     [](PyObject* self, void*) {
       return read_record<ai::Hypothesis>(self, [](const ai::Hypothesis& h) { return PyFloat_FromDouble(h.confidence); });
     },
     nullptr, nullptr, nullptr},
    kEnd,
};

const ClassSpec kReflectionSpec{"Reflection",
                                "Reflection(insight, confidence=1.0)",
                                "A critique/insight note, linked to what it was `derived_from`.",
                                sizeof(Instance<ai::Reflection>),
                                reflection_new,
                                nullptr,
                                nullptr,
                                dealloc<ai::Reflection>,
                                nullptr,
                                kReflectionGetSet};

const ClassSpec kHypothesisSpec{"Hypothesis",
                                "Hypothesis(summary, confidence=1.0)",
                                "A candidate approach, not yet committed; `refines` a goal.",
                                sizeof(Instance<ai::Hypothesis>),
                                hypothesis_new,
                                nullptr,
                                nullptr,
                                dealloc<ai::Hypothesis>,
                                nullptr,
                                kHypothesisGetSet};

// ---------------------------------------------------------------- SelfModel

const char* const kSelfModelPos[] = {"identity"};
const KeywordParam kSelfModelKw[] = {{"goal_ref", false}};
const ArgumentDescription kSelfModelArgs{"SelfModel", "__new__", kSelfModelPos, 1, kSelfModelKw};

PyObject* self_model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return construct<ai::SelfModel, 2>(type, args, kwargs, kSelfModelArgs, [](PyObject** s) -> PyResult<ai::SelfModel> {
    ai::SelfModel m;
    m.identity = DZ_PY_TRY(for_param("identity", py_take_string(s[0])));
    if (given(s[1])) m.goal_ref = DZ_PY_TRY(for_param("goal_ref", py_take_i64(s[1])));
    return m;
  });
}

PyObject* self_model_repr(PyObject* self) {
  return read_record<ai::SelfModel>(
      self, [](const ai::SelfModel& m) { return py_text("SelfModel(identity=" + quoted_text(m.identity) + ")"); });
}

PyGetSetDef kSelfModelGetSet[] = {
    {"identity",
     [](PyObject* self, void*) { return read_record<ai::SelfModel>(self, [](const ai::SelfModel& m) { return py_text(m.identity); }); },
     nullptr, nullptr, nullptr},
    {"goal_ref",
     [](PyObject* self, void*) {
       return read_record<ai::SelfModel>(self, [](const ai::SelfModel& m) { return py_opt_i64(m.goal_ref); });
     },
     nullptr, nullptr, nullptr},
    kEnd,
};

const ClassSpec kSelfModelSpec{"SelfModel",
                               "SelfModel(identity, *, goal_ref=None)",
                               "The agent's functional self-model: who it is and the goal it serves.",
                               sizeof(Instance<ai::SelfModel>),
                               self_model_new,
                               self_model_repr,
                               nullptr,
                               dealloc<ai::SelfModel>,
                               nullptr,
                               kSelfModelGetSet};

TypeCell g_goal(kGoalSpec);
TypeCell g_task(kTaskSpec);
TypeCell g_evidence(kEvidenceSpec);
TypeCell g_reflection(kReflectionSpec);
TypeCell g_hypothesis(kHypothesisSpec);
TypeCell g_self_model(kSelfModelSpec);

}  // namespace

PyTypeObject* goal_type() { return g_goal.get(); }
PyTypeObject* task_type() { return g_task.get(); }
PyTypeObject* evidence_type() { return g_evidence.get(); }
PyTypeObject* reflection_type() { return g_reflection.get(); }
PyTypeObject* hypothesis_type() { return g_hypothesis.get(); }
PyTypeObject* self_model_type() { return g_self_model.get(); }

ObjResult goal_to_py(ai::Goal goal) { return wrap_record(goal_type(), std::move(goal)); }
ObjResult task_to_py(ai::Task task) { return wrap_record(task_type(), std::move(task)); }
ObjResult self_model_to_py(ai::SelfModel self_model) { return wrap_record(self_model_type(), std::move(self_model)); }

PyResult<ai::Goal> goal_arg(PyObject* obj, const char* param) {
  return record_value<ai::Goal>(obj, goal_type(), "Goal", param);
}
PyResult<ai::Task> task_arg(PyObject* obj, const char* param) {
  return record_value<ai::Task>(obj, task_type(), "Task", param);
}
PyResult<ai::Evidence> evidence_arg(PyObject* obj, const char* param) {
  return record_value<ai::Evidence>(obj, evidence_type(), "Evidence", param);
}
PyResult<ai::Reflection> reflection_arg(PyObject* obj, const char* param) {
  return record_value<ai::Reflection>(obj, reflection_type(), "Reflection", param);
}
PyResult<ai::Hypothesis> hypothesis_arg(PyObject* obj, const char* param) {
  return record_value<ai::Hypothesis>(obj, hypothesis_type(), "Hypothesis", param);
}
PyResult<ai::SelfModel> self_model_arg(PyObject* obj, const char* param) {
  return record_value<ai::SelfModel>(obj, self_model_type(), "SelfModel", param);
}

PyResult<ai::TaskStatus> parse_task_status(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "inprogress") return ai::TaskStatus::InProgress;
  if (auto s = ai::task_status_from_name(lower)) return *s;
  return py_fail(PyExc_ValueError,
                 fmt::format("unknown task status '{}' (pending|in_progress|done|failed)", lower));
}

PyResult<ai::VerifiedKind> parse_verified_kind(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "construction") return ai::VerifiedKind::Construction;
  if (lower == "lemma") return ai::VerifiedKind::Lemma;
  return py_fail(PyExc_ValueError, fmt::format("unknown verified kind '{}' (construction|lemma)", lower));
}

std::string_view verified_kind_name(ai::VerifiedKind kind) {
  return kind == ai::VerifiedKind::Lemma ? "lemma" : "construction";
}

}  // namespace dz::py
