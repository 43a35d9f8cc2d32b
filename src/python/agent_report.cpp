#include "python/agent_report.hpp"

#include "python/class_builder.hpp"
#include "python/record_fields.hpp"

namespace dz::py {
namespace {

using Report = ai::AgentReport;

template <class Read>
PyGetSetDef field(const char* name, Read) {
  return {name, [](PyObject* s, void*) { return read_record<Report>(s, Read{}); }, nullptr, nullptr, nullptr};
}

PyObject* report_repr(PyObject* self) {
  return read_record<Report>(self, [](const Report& r) {
    return py_text("AgentReport(terminated_by=" + std::string(r.terminated_by.name()) +
                   ", tasks_done=" + std::to_string(r.tasks_done) + ", chain_valid=" + bool_text(r.chain_valid) + ")");
  });
}

PyGetSetDef kGetSet[] = {
    field("goal_id", [](const Report& r) { return py_opt_i64(r.goal_id); }),
    field("final_answer", [](const Report& r) { return py_opt_text(r.final_answer); }),
    field("tasks_done", [](const Report& r) { return PyLong_FromUnsignedLong(r.tasks_done); }),
    field("terminated_by", [](const Report& r) { return py_text(r.terminated_by.name()); }),
    field("budget_exceeded",
          [](const Report& r) -> PyObject* {
            auto cap = r.terminated_by.budget_exceeded();
            if (!cap) Py_RETURN_NONE;
            return py_text(*cap);
          }),
    field("chain_valid", [](const Report& r) { return PyBool_FromLong(r.chain_valid); }),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void report_dealloc(PyObject* self) { destroy_instance<Report>(self); }

const ClassSpec kSpec{"AgentReport",
                      nullptr,
                      "The outcome of `Agent.run`.",
                      sizeof(Instance<Report>),
                      nullptr,
                      report_repr,
                      nullptr,
                      report_dealloc,
                      nullptr,
                      kGetSet};

TypeCell g_report(kSpec);

}  // namespace

PyTypeObject* agent_report_type() { return g_report.get(); }
ObjResult agent_report_to_py(ai::AgentReport report) { return wrap_record(agent_report_type(), std::move(report)); }

}  // namespace dz::py
