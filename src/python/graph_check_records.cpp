// The audit-chain records: CoInstantiationCheck (made from Python or read
// back from the chain) and the results ChainReport and VerifiedExport.
#include "python/class_builder.hpp"
#include "python/extract.hpp"
#include "python/graph_records.hpp"
#include "python/memory/repr_text.hpp"
#include "python/record_fields.hpp"

namespace dz::py {
namespace {

using Check = ai::CoInstantiationCheck;
using Report = ai::ChainReport;
using Export = ai::VerifiedArtifact;

constexpr PyGetSetDef kEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

template <class T>
void dealloc(PyObject* self) {
  destroy_instance<T>(self);
}

// ---------------------------------------------------------------- CoInstantiationCheck

const char* const kCheckPos[] = {"action_id",  "goal_ref",  "self_model_ref", "has_provenance",
                                 "constraints_satisfied", "drift_count", "drift_bound"};
const ArgumentDescription kCheckArgs{"CoInstantiationCheck", "__new__", kCheckPos, 7, {}};

PyObject* check_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* s[7] = {};
    if (!bind_tuple_dict(kCheckArgs, args, kwargs, s)) return py_fail(PendingError::fetch());
    Check c;
    c.action_id = DZ_PY_TRY(for_param("action_id", py_take_string(s[0])));
    c.goal_ref = DZ_PY_TRY(for_param("goal_ref", py_take_i64(s[1])));
    c.self_model_ref = DZ_PY_TRY(for_param("self_model_ref", py_take_i64(s[2])));
    c.has_provenance = DZ_PY_TRY(for_param("has_provenance", py_take_bool(s[3])));
    c.constraints_satisfied = DZ_PY_TRY(for_param("constraints_satisfied", py_take_bool(s[4])));
    c.drift_count = DZ_PY_TRY(for_param("drift_count", py_take_u32(s[5])));
    c.drift_bound = DZ_PY_TRY(for_param("drift_bound", py_take_u32(s[6])));
    c.version = 1;
    c.verdict = Check::derive_verdict(c.has_provenance, c.constraints_satisfied, c.drift_count, c.drift_bound);
    return wrap_record(type, std::move(c));
  });
}

PyObject* check_repr(PyObject* self) {
  return read_record<Check>(self, [](const Check& c) {
    return py_text("CoInstantiationCheck(action_id=" + quoted_text(c.action_id) +
                   ", verdict=" + std::string(ai::check_verdict_name(c.verdict)) + ")");
  });
}

template <class Read>
PyObject* check_field(PyObject* self, Read&& read) {
  return read_record<Check>(self, std::forward<Read>(read));
}

PyGetSetDef kCheckGetSet[] = {
    {"version", [](PyObject* s, void*) { return check_field(s, [](const Check& c) { return PyLong_FromUnsignedLong(c.version); }); },
     nullptr, nullptr, nullptr},
    {"action_id", [](PyObject* s, void*) { return check_field(s, [](const Check& c) { return py_text(c.action_id); }); },
     nullptr, nullptr, nullptr},
    {"goal_ref", [](PyObject* s, void*) { return check_field(s, [](const Check& c) { return PyLong_FromLongLong(c.goal_ref); }); },
     nullptr, nullptr, nullptr},
    {"self_model_ref",
     [](PyObject* s, void*) { return check_field(s, [](const Check& c) { return PyLong_FromLongLong(c.self_model_ref); }); },
     nullptr, nullptr, nullptr},
    {"has_provenance",
     [](PyObject* s, void*) { return check_field(s, [](const Check& c) { return PyBool_FromLong(c.has_provenance); }); },
     nullptr, nullptr, nullptr},
    {"constraints_satisfied",
     [](PyObject* s, void*) { return check_field(s, [](const Check& c) { return PyBool_FromLong(c.constraints_satisfied); }); },
     nullptr, nullptr, nullptr},
    {"verdict",
     [](PyObject* s, void*) { return check_field(s, [](const Check& c) { return py_text(ai::check_verdict_name(c.verdict)); }); },
     nullptr, nullptr, nullptr},
    {"drift_count",
     [](PyObject* s, void*) { return check_field(s, [](const Check& c) { return PyLong_FromUnsignedLong(c.drift_count); }); },
     nullptr, nullptr, nullptr},
    {"drift_bound",
     [](PyObject* s, void*) { return check_field(s, [](const Check& c) { return PyLong_FromUnsignedLong(c.drift_bound); }); },
     nullptr, nullptr, nullptr},
    {"timestamp_micros",
     [](PyObject* s, void*) { return check_field(s, [](const Check& c) { return PyLong_FromLongLong(c.timestamp_micros); }); },
     nullptr, nullptr, nullptr},
    {"prev_hash", [](PyObject* s, void*) { return check_field(s, [](const Check& c) { return py_text(c.prev_hash); }); },
     nullptr, nullptr, nullptr},
    {"this_hash", [](PyObject* s, void*) { return check_field(s, [](const Check& c) { return py_text(c.this_hash); }); },
     nullptr, nullptr, nullptr},
    kEnd,
};

const ClassSpec kCheckSpec{
    "CoInstantiationCheck",
    "CoInstantiationCheck(action_id, goal_ref, self_model_ref, has_provenance, constraints_satisfied, drift_count, "
    "drift_bound)",
    "One co-instantiation check: an action's structural provenance to the goal and\n"
    "its constraint compliance. `verdict`/hashes are derived; the hashes are stamped\n"
    "when `record_check` writes it into the chain.",
    sizeof(Instance<Check>),
    check_new,
    check_repr,
    nullptr,
    dealloc<Check>,
    nullptr,
    kCheckGetSet};

// ---------------------------------------------------------------- ChainReport

PyObject* breaches_to_py(const Report& r) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(r.breaches.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < r.breaches.size(); ++i) {
    PyObject* pair = Py_BuildValue("(LN)", static_cast<long long>(r.breaches[i].first), py_text(r.breaches[i].second));
    if (pair == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

PyObject* report_repr(PyObject* self) {
  return read_record<Report>(self, [](const Report& r) {
    return py_text("ChainReport(valid=" + std::string(bool_text(r.valid)) +
                   ", total_checks=" + std::to_string(r.total_checks) +
                   ", breaches=" + std::to_string(r.breaches.size()) + ")");
  });
}

PyGetSetDef kReportGetSet[] = {
    {"valid", [](PyObject* s, void*) { return read_record<Report>(s, [](const Report& r) { return PyBool_FromLong(r.valid); }); },
     nullptr, nullptr, nullptr},
    {"total_checks",
     [](PyObject* s, void*) {
       return read_record<Report>(s, [](const Report& r) { return PyLong_FromUnsignedLongLong(r.total_checks); });
     },
     nullptr, nullptr, nullptr},
    {"breaches", [](PyObject* s, void*) { return read_record<Report>(s, [](const Report& r) { return breaches_to_py(r); }); },
     nullptr, nullptr, nullptr},
    kEnd,
};

const ClassSpec kReportSpec{"ChainReport",
                            nullptr,
                            "Result of replaying the audit chain; `breaches` are `(atom_id, reason)`.",
                            sizeof(Instance<Report>),
                            nullptr,
                            report_repr,
                            nullptr,
                            dealloc<Report>,
                            nullptr,
                            kReportGetSet};

// ---------------------------------------------------------------- VerifiedExport

template <class Read>
PyObject* export_field(PyObject* self, Read&& read) {
  return read_record<Export>(self, std::forward<Read>(read));
}

PyGetSetDef kExportGetSet[] = {
    {"atom", [](PyObject* s, void*) { return export_field(s, [](const Export& e) { return PyLong_FromLongLong(e.atom); }); },
     nullptr, nullptr, nullptr},
    {"kind", [](PyObject* s, void*) { return export_field(s, [](const Export& e) { return py_text(verified_kind_name(e.kind)); }); },
     nullptr, nullptr, nullptr},
    {"artifact", [](PyObject* s, void*) { return export_field(s, [](const Export& e) { return py_text(e.artifact); }); },
     nullptr, nullptr, nullptr},
    {"score", [](PyObject* s, void*) { return export_field(s, [](const Export& e) { return PyFloat_FromDouble(e.score); }); },
     nullptr, nullptr, nullptr},
    {"checker_id", [](PyObject* s, void*) { return export_field(s, [](const Export& e) { return py_text(e.checker_id); }); },
     nullptr, nullptr, nullptr},
    {"checker_version",
     [](PyObject* s, void*) { return export_field(s, [](const Export& e) { return py_text(e.checker_version); }); },
     nullptr, nullptr, nullptr},
    {"checked_at_micros",
     [](PyObject* s, void*) { return export_field(s, [](const Export& e) { return PyLong_FromLongLong(e.checked_at_micros); }); },
     nullptr, nullptr, nullptr},
    kEnd,
};

const ClassSpec kExportSpec{"VerifiedExport",
                            nullptr,
                            "A checker-verified artifact exported for independent re-checking.",
                            sizeof(Instance<Export>),
                            nullptr,
                            nullptr,
                            nullptr,
                            dealloc<Export>,
                            nullptr,
                            kExportGetSet};

TypeCell g_check(kCheckSpec);
TypeCell g_report(kReportSpec);
TypeCell g_export(kExportSpec);

}  // namespace

PyTypeObject* co_instantiation_check_type() { return g_check.get(); }
PyTypeObject* chain_report_type() { return g_report.get(); }
PyTypeObject* verified_export_type() { return g_export.get(); }

ObjResult check_to_py(Check check) { return wrap_record(co_instantiation_check_type(), std::move(check)); }
ObjResult chain_report_to_py(Report report) { return wrap_record(chain_report_type(), std::move(report)); }
ObjResult verified_export_to_py(Export artifact) { return wrap_record(verified_export_type(), std::move(artifact)); }

PyResult<Check> check_arg(PyObject* obj, const char* param) {
  return record_value<Check>(obj, co_instantiation_check_type(), "CoInstantiationCheck", param);
}

}  // namespace dz::py
