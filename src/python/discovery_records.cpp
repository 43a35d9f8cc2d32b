#include "python/discovery_records.hpp"

#include <memory>

#include "python/class_builder.hpp"
#include "python/extract.hpp"
#include "python/graph_records.hpp"
#include "python/json_conversion.hpp"
#include "python/record_fields.hpp"

namespace dz::py {
namespace {

using Goal = ai::DiscoveryGoal;
using Report = ai::DiscoveryReport;

bool given(PyObject* slot) { return slot != nullptr && slot != Py_None; }

// ---------------------------------------------------------------- DiscoveryGoal

const char* const kGoalPos[] = {"goal"};
const KeywordParam kGoalKw[] = {{"kind", false},
                                {"baseline_score", false},
                                {"archive_width", false},
                                {"max_idle_rounds", false},
                                {"max_mints", false}};
const ArgumentDescription kGoalArgs{"DiscoveryGoal", "__new__", kGoalPos, 1, kGoalKw};

// Every argument is converted before the kind is parsed, so a bad later
// argument is reported ahead of an unknown kind.
PyResult<Goal> goal_from_args(PyObject* const* s) {
  Goal g;
  g.goal = DZ_PY_TRY(goal_arg(s[0], "goal"));
  std::string kind = "construction";
  if (s[1] != nullptr) kind = DZ_PY_TRY(for_param("kind", py_take_string(s[1])));
  if (given(s[2])) g.baseline_score = DZ_PY_TRY(for_param("baseline_score", py_take_f64(s[2])));
  if (given(s[3])) g.archive_width = DZ_PY_TRY(for_param("archive_width", py_take_u64(s[3])));
  if (given(s[4])) g.max_idle_rounds = DZ_PY_TRY(for_param("max_idle_rounds", py_take_u32(s[4])));
  if (given(s[5])) g.max_mints = DZ_PY_TRY(for_param("max_mints", py_take_u32(s[5])));
  g.kind = DZ_PY_TRY(parse_verified_kind(kind));
  return g;
}

PyObject* goal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[6] = {};
    if (!bind_tuple_dict(kGoalArgs, args, kwargs, slots)) return py_fail(PendingError::fetch());
    Goal goal = DZ_PY_TRY(goal_from_args(slots));
    return wrap_record(type, std::move(goal));
  });
}

void goal_dealloc(PyObject* self) { destroy_instance<Goal>(self); }

template <class Read>
PyGetSetDef goal_field(const char* name, Read) {
  return {name, [](PyObject* s, void*) { return read_record<Goal>(s, Read{}); }, nullptr, nullptr, nullptr};
}

PyObject* new_ref(ObjResult r) {
  if (!r) {
    std::move(r).error().raise();
    return nullptr;
  }
  return *r;
}

PyGetSetDef kGoalGetSet[] = {
    goal_field("goal", [](const Goal& g) { return new_ref(goal_to_py(g.goal)); }),
    goal_field("kind", [](const Goal& g) { return py_text(verified_kind_name(g.kind)); }),
    goal_field("baseline_score", [](const Goal& g) { return PyFloat_FromDouble(g.baseline_score); }),
    goal_field("archive_width", [](const Goal& g) { return PyLong_FromUnsignedLongLong(g.archive_width); }),
    goal_field("max_idle_rounds", [](const Goal& g) { return PyLong_FromUnsignedLong(g.max_idle_rounds); }),
    goal_field("max_mints", [](const Goal& g) { return PyLong_FromUnsignedLong(g.max_mints); }),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec kGoalSpec{
    "DiscoveryGoal",
    "DiscoveryGoal(goal, *, kind=\"construction\", baseline_score=0.0, archive_width=16, max_idle_rounds=5, "
    "max_mints=100)",
    "Configures a discovery search: a goal seed, the kind to mint, and the\n"
    "baseline/convergence bounds.",
    sizeof(Instance<Goal>),
    goal_new,
    nullptr,
    nullptr,
    goal_dealloc,
    nullptr,
    kGoalGetSet};

TypeCell g_goal(kGoalSpec);

// ---------------------------------------------------------------- DiscoveryReport

template <class Read>
PyGetSetDef report_field(const char* name, Read) {
  return {name, [](PyObject* s, void*) { return read_record<Report>(s, Read{}); }, nullptr, nullptr, nullptr};
}

PyObject* id_list(const std::vector<int64_t>& ids) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* id = PyLong_FromLongLong(ids[i]);
    if (id == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), id);
  }
  return list;
}

PyGetSetDef kReportGetSet[] = {
    report_field("best_score", [](const Report& r) { return PyFloat_FromDouble(r.best_score); }),
    report_field("best_artifact",
                 [](const Report& r) -> PyObject* {
                   if (!r.best_artifact) Py_RETURN_NONE;
                   return new_ref(json_value_to_py(*r.best_artifact));
                 }),
    report_field("verified", [](const Report& r) { return py_opt_i64(r.verified); }),
    report_field("minted", [](const Report& r) { return id_list(r.minted); }),
    report_field("proposals", [](const Report& r) { return PyLong_FromUnsignedLong(r.proposals); }),
    report_field("checker_calls", [](const Report& r) { return PyLong_FromUnsignedLong(r.checker_calls); }),
    report_field("best_valid_score", [](const Report& r) { return PyFloat_FromDouble(r.best_valid_score); }),
    report_field("valid_candidates", [](const Report& r) { return PyLong_FromUnsignedLong(r.valid_candidates); }),
    report_field("sample_reject_reason", [](const Report& r) { return py_opt_text(r.sample_reject_reason); }),
    report_field("barren_rounds", [](const Report& r) { return PyLong_FromUnsignedLong(r.barren_rounds); }),
    report_field("cross_check_failures",
                 [](const Report& r) { return PyLong_FromUnsignedLong(r.cross_check_failures); }),
    report_field("terminated_by", [](const Report& r) { return py_text(r.terminated_by.name()); }),
    report_field("budget_exceeded",
                 [](const Report& r) -> PyObject* {
                   auto cap = r.terminated_by.budget_exceeded();
                   if (!cap) Py_RETURN_NONE;
                   return py_text(*cap);
                 }),
    report_field("chain_valid", [](const Report& r) { return PyBool_FromLong(r.chain_valid); }),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* report_repr(PyObject* self) {
  return read_record<Report>(self, [](const Report& r) -> PyObject* {
    // The score as Python writes a float: the shortest text that reads back.
    std::unique_ptr<char, decltype(&PyMem_Free)> score(
        PyOS_double_to_string(r.best_score, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr), &PyMem_Free);
    if (!score) return nullptr;
    return py_text("DiscoveryReport(terminated_by=" + std::string(r.terminated_by.name()) +
                   ", verified=" + (r.verified ? std::to_string(*r.verified) : std::string("None")) +
                   ", best_score=" + score.get() + ", proposals=" + std::to_string(r.proposals) +
                   ", chain_valid=" + bool_text(r.chain_valid) + ")");
  });
}

void report_dealloc(PyObject* self) { destroy_instance<Report>(self); }

const ClassSpec kReportSpec{"DiscoveryReport",
                            nullptr,
                            "The outcome of `Agent.run_discovery`.",
                            sizeof(Instance<Report>),
                            nullptr,
                            report_repr,
                            nullptr,
                            report_dealloc,
                            nullptr,
                            kReportGetSet};

TypeCell g_report(kReportSpec);

}  // namespace

PyTypeObject* discovery_goal_type() { return g_goal.get(); }
PyTypeObject* discovery_report_type() { return g_report.get(); }

PyResult<ai::DiscoveryGoal> discovery_goal_arg(PyObject* obj, const char* param) {
  PyTypeObject* type = discovery_goal_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  if (obj == nullptr || !PyObject_TypeCheck(obj, type)) {
    return py_fail(not_instance_error(obj, "DiscoveryGoal").with_note(std::string("while processing '") + param + "'"));
  }
  SharedBorrow b(borrow_counter<Goal>(obj));
  if (!b.ok()) return py_fail(SharedBorrow::conflict());
  return native<Goal>(obj);
}

ObjResult discovery_report_to_py(ai::DiscoveryReport report) {
  return wrap_record(discovery_report_type(), std::move(report));
}

}  // namespace dz::py
