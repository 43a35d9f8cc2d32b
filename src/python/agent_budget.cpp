#include "python/agent_budget.hpp"

#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/extract.hpp"

namespace dz::py {

namespace {

using BudgetInstance = Instance<ai::AgentBudget>;

const char* const kNoPositional[] = {nullptr};
const KeywordParam kKeywords[] = {
    {"max_steps", false},     {"max_tokens", false},    {"max_wall_secs", false},
    {"max_cost_usd", false},  {"max_proposals", false}, {"max_checker_calls", false},
};
const ArgumentDescription kNewArgs{"AgentBudget", "__new__", std::span<const char* const>(kNoPositional, 0), 0,
                                   kKeywords};

bool given(PyObject* slot) { return slot != nullptr && slot != Py_None; }

// No value is judged here: a cost cap that is NaN, infinite or negative is
// kept and ends every run at its first check.
PyResult<ai::AgentBudget> budget_from_args(PyObject* const* slots) {
  ai::AgentBudget budget;
  if (given(slots[0])) budget.max_steps = DZ_PY_TRY(for_param("max_steps", py_take_u32(slots[0])));
  if (given(slots[1])) budget.max_tokens = DZ_PY_TRY(for_param("max_tokens", py_take_u64(slots[1])));
  if (given(slots[2])) budget.max_wall_secs = DZ_PY_TRY(for_param("max_wall_secs", py_take_u64(slots[2])));
  if (given(slots[3])) budget.max_cost_usd = DZ_PY_TRY(for_param("max_cost_usd", py_take_f64(slots[3])));
  if (given(slots[4])) budget.max_proposals = DZ_PY_TRY(for_param("max_proposals", py_take_u32(slots[4])));
  if (given(slots[5])) {
    budget.max_checker_calls = DZ_PY_TRY(for_param("max_checker_calls", py_take_u32(slots[5])));
  }
  return budget;
}

PyObject* budget_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[6];
    if (!bind_tuple_dict(kNewArgs, args, kwargs, slots)) return py_fail(PendingError::fetch());
    ai::AgentBudget budget = DZ_PY_TRY(budget_from_args(slots));
    PyObject* obj = make_instance(type, budget);
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

void budget_dealloc(PyObject* self) { destroy_instance<ai::AgentBudget>(self); }

template <class Read>
PyObject* read_field(PyObject* self, Read&& read) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow borrow(borrow_counter<ai::AgentBudget>(self));
    if (!borrow.ok()) return py_fail(SharedBorrow::conflict());
    PyObject* value = read(native<ai::AgentBudget>(self));
    if (value == nullptr) return py_fail(PendingError::fetch());
    return value;
  });
}

PyObject* get_max_steps(PyObject* self, void*) {
  return read_field(self, [](const ai::AgentBudget& b) { return PyLong_FromUnsignedLong(b.max_steps); });
}
PyObject* get_max_tokens(PyObject* self, void*) {
  return read_field(self, [](const ai::AgentBudget& b) { return PyLong_FromUnsignedLongLong(b.max_tokens); });
}
PyObject* get_max_wall_secs(PyObject* self, void*) {
  return read_field(self, [](const ai::AgentBudget& b) { return PyLong_FromUnsignedLongLong(b.max_wall_secs); });
}
PyObject* get_max_cost_usd(PyObject* self, void*) {
  return read_field(self, [](const ai::AgentBudget& b) -> PyObject* {
    if (!b.max_cost_usd) Py_RETURN_NONE;
    return PyFloat_FromDouble(*b.max_cost_usd);
  });
}
PyObject* get_max_proposals(PyObject* self, void*) {
  return read_field(self, [](const ai::AgentBudget& b) { return PyLong_FromUnsignedLong(b.max_proposals); });
}
PyObject* get_max_checker_calls(PyObject* self, void*) {
  return read_field(self, [](const ai::AgentBudget& b) { return PyLong_FromUnsignedLong(b.max_checker_calls); });
}

PyGetSetDef kGetSet[] = {
    {"max_steps", get_max_steps, nullptr, nullptr, nullptr},
    {"max_tokens", get_max_tokens, nullptr, nullptr, nullptr},
    {"max_wall_secs", get_max_wall_secs, nullptr, nullptr, nullptr},
    {"max_cost_usd", get_max_cost_usd, nullptr, nullptr, nullptr},
    {"max_proposals", get_max_proposals, nullptr, nullptr, nullptr},
    {"max_checker_calls", get_max_checker_calls, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec kSpec{
    "AgentBudget",
    "AgentBudget(*, max_steps=None, max_tokens=None, max_wall_secs=None, max_cost_usd=None, max_proposals=None, "
    "max_checker_calls=None)",
    "Hard caps that abort a run (checked at every transition). Unset fields keep\n"
    "their defaults (50 steps / 1M tokens / 600s; cost uncapped).",
    sizeof(BudgetInstance),
    budget_new,
    nullptr,
    nullptr,
    budget_dealloc,
    nullptr,
    kGetSet,
};

}  // namespace

static TypeCell& budget_cell() {
  static TypeCell cell(kSpec);
  return cell;
}

PyTypeObject* agent_budget_type() { return budget_cell().get(); }

}  // namespace dz::py
