#include "python/py_proposer.hpp"

#include <optional>

#include "ai/agent/discovery.hpp"
#include "python/binding.hpp"
#include "python/completer.hpp"
#include "python/json_conversion.hpp"
#include "python/py_verifier.hpp"
#include "python/python_callback.hpp"
#include "python/record_fields.hpp"

namespace dz::py {
namespace {

struct DropRef {
  void operator()(PyObject* obj) const { Py_XDECREF(obj); }
};
using Owned = std::unique_ptr<PyObject, DropRef>;

PyResult<void> put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return py_fail(PendingError::fetch());
  Owned owned(value);
  if (PyDict_SetItemString(dict, key, value) != 0) return py_fail(PendingError::fetch());
  return {};
}

PyResult<PyObject*> elite_dict(const ai::Elite& elite) {
  Owned d(PyDict_New());
  if (!d) return py_fail(PendingError::fetch());
  DZ_PY_CHECK(put(d.get(), "atom", PyLong_FromLongLong(elite.atom_id)));
  DZ_PY_CHECK(put(d.get(), "artifact", DZ_PY_TRY(json_value_to_py(elite.artifact))));
  DZ_PY_CHECK(put(d.get(), "score", PyFloat_FromDouble(elite.score)));
  return d.release();
}

PyResult<PyObject*> context_dict(const ai::ProposalContext& context) {
  Owned d(PyDict_New());
  if (!d) return py_fail(PendingError::fetch());
  DZ_PY_CHECK(put(d.get(), "goal", DZ_PY_TRY(goal_dict(context.goal.goal))));
  Owned elites(PyList_New(0));
  if (!elites) return py_fail(PendingError::fetch());
  for (const ai::Elite& elite : context.elites) {
    Owned item(DZ_PY_TRY(elite_dict(elite)));
    if (PyList_Append(elites.get(), item.get()) != 0) return py_fail(PendingError::fetch());
  }
  DZ_PY_CHECK(put(d.get(), "elites", elites.release()));
  DZ_PY_CHECK(put(d.get(), "system", py_text(context.system)));
  return d.release();
}

PyResult<std::vector<ai::ProposalCandidate>> candidates_from_py(PyObject* result) {
  if (PyUnicode_Check(result) || !PySequence_Check(result)) {
    return py_fail(PyExc_ValueError, "propose() must return a list of candidate artifacts");
  }
  Owned items(PySequence_Fast(result, "propose() must return a list of candidate artifacts"));
  if (!items) return py_fail(PendingError::fetch());
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<ai::ProposalCandidate> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    json::JsonValue artifact = DZ_PY_TRY(py_to_json_value(PySequence_Fast_GET_ITEM(items.get(), i)));
    out.push_back(ai::ProposalCandidate{"python-proposed", std::move(artifact)});
  }
  return out;
}

}  // namespace

std::shared_ptr<PyProposer> PyProposer::create(PyObject* obj) {
  Py_INCREF(obj);
  return std::make_shared<PyProposer>(obj);
}

PyProposer::~PyProposer() { drop_reference(obj_); }

PyResult<std::vector<ai::ProposalCandidate>> PyProposer::propose_locked(const ai::ProposalContext& context,
                                                                        ai::CompletionChannel& channel) const {
  Owned ctx(DZ_PY_TRY(context_dict(context)));
  Owned completer(DZ_PY_TRY(bind_completer(channel)));
  Owned result(PyObject_CallMethod(obj_, "propose", "OO", ctx.get(), completer.get()));
  // Unbound on every path, so a kept handle cannot reach the channel after
  // this call returns.
  unbind_completer(completer.get());
  if (!result) return py_fail(PendingError::fetch());
  return candidates_from_py(result.get());
}

Result<std::vector<ai::ProposalCandidate>, ai::ProposalError> PyProposer::propose(
    const ai::ProposalContext& context, ai::CompletionChannel channel) const {
  LockHold lock;
  auto candidates = propose_locked(context, channel);
  if (!candidates) return fail(ai::ProposalError::failed(python_failure_text(std::move(candidates).error())));
  return std::move(*candidates);
}

Result<std::vector<ai::ProposalCandidate>, ai::ProposalError> PyProposer::repair(const ai::ProposalContext&,
                                                                                 const ai::RejectedCandidate&,
                                                                                 ai::CompletionChannel) const {
  return std::vector<ai::ProposalCandidate>{};
}

}  // namespace dz::py
