#include "python/py_verifier.hpp"

#include <optional>

#include "ai/graph/graph_records.hpp"
#include "python/binding.hpp"
#include "python/extract.hpp"
#include "python/held_interruption.hpp"
#include "python/llm_client_dicts.hpp"
#include "python/python_callback.hpp"
#include "python/record_fields.hpp"

namespace dz::py {
namespace {

struct DropRef {
  void operator()(PyObject* obj) const { Py_XDECREF(obj); }
};
using Owned = std::unique_ptr<PyObject, DropRef>;

ai::VerifierError verifier_error(PendingError error) { return {python_failure_text(std::move(error))}; }

PyResult<void> put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return py_fail(PendingError::fetch());
  Owned owned(value);
  if (PyDict_SetItemString(dict, key, value) != 0) return py_fail(PendingError::fetch());
  return {};
}

}  // namespace

PyResult<PyObject*> goal_dict(const ai::Goal& goal) {
  Owned d(PyDict_New());
  if (!d) return py_fail(PendingError::fetch());
  DZ_PY_CHECK(put(d.get(), "prompt", py_text(goal.prompt)));
  DZ_PY_CHECK(put(d.get(), "acceptance_criteria", py_text_list(goal.acceptance_criteria)));
  DZ_PY_CHECK(put(d.get(), "constraints", py_text_list(goal.constraints)));
  DZ_PY_CHECK(put(d.get(), "target", py_opt_text(goal.target)));
  return d.release();
}

namespace {

PyResult<PyObject*> request_dict(const ai::CheckRequest& request) {
  Owned d(PyDict_New());
  if (!d) return py_fail(PendingError::fetch());
  DZ_PY_CHECK(put(d.get(), "kind", py_text(ai::check_kind_name(request.kind))));
  DZ_PY_CHECK(put(d.get(), "goal", DZ_PY_TRY(goal_dict(request.goal))));
  std::vector<llm::ToolCall> calls(request.tool_calls.begin(), request.tool_calls.end());
  DZ_PY_CHECK(put(d.get(), "tool_calls", DZ_PY_TRY(tool_calls_to_py(calls))));
  Owned evidence(PyList_New(0));
  if (!evidence) return py_fail(PendingError::fetch());
  for (const ai::EvidenceItem& item : request.evidence) {
    Owned pair(Py_BuildValue("(NN)", py_text(item.kind), py_text(item.text)));
    if (!pair || PyList_Append(evidence.get(), pair.get()) != 0) return py_fail(PendingError::fetch());
  }
  DZ_PY_CHECK(put(d.get(), "evidence", evidence.release()));
  return d.release();
}

// Calls `method` with the request dict.
PyResult<Owned> call_with_request(PyObject* method, const ai::CheckRequest& request) {
  Owned arg(DZ_PY_TRY(request_dict(request)));
  Owned result(PyObject_CallOneArg(method, arg.get()));
  if (!result) return py_fail(PendingError::fetch());
  return result;
}

PyResult<std::string> optional_text(PyObject* dict, const char* key) {
  Owned value(DZ_PY_TRY(py_dict_get_str(dict, key)));
  if (!value) return std::string();
  return py_take_string(value.get());
}

PyResult<ai::Verdict> verify_locked(PyObject* obj, const ai::CheckRequest& request) {
  Owned method(PyObject_GetAttrString(obj, "verify"));
  if (!method) return py_fail(PendingError::fetch());
  Owned result = DZ_PY_TRY(call_with_request(method.get(), request));
  if (PyBool_Check(result.get())) return ai::Verdict{"", result.get() == Py_True};
  if (!PyDict_Check(result.get())) {
    return py_fail(PyExc_ValueError, "verify() must return a bool or {satisfied, reason}");
  }
  Owned satisfied(DZ_PY_TRY(py_dict_get_str(result.get(), "satisfied")));
  if (!satisfied) return py_fail(PyExc_ValueError, "verify() result missing 'satisfied'");
  ai::Verdict verdict;
  verdict.satisfied = DZ_PY_TRY(py_take_bool(satisfied.get()));
  verdict.reason = DZ_PY_TRY(optional_text(result.get(), "reason"));
  return verdict;
}

// The attribute, or nothing when reading it fails (the error is dropped) or
// it is None.
Owned optional_attribute(PyObject* obj, const char* name) {
  Owned value(PyObject_GetAttrString(obj, name));
  if (!value) {
    clear_error_keeping_interruption();
    return nullptr;
  }
  if (value.get() == Py_None) return nullptr;
  return value;
}

PyResult<ai::ScoreVerdict> score_locked(PyObject* obj, const ai::CheckRequest& request) {
  Owned method = optional_attribute(obj, "score");
  if (!method) {
    ai::Verdict verdict = DZ_PY_TRY(verify_locked(obj, request));
    return ai::ScoreVerdict{verdict.reason, "", verdict.satisfied ? 1.0 : 0.0, verdict.satisfied, false};
  }
  Owned result = DZ_PY_TRY(call_with_request(method.get(), request));
  if (!PyDict_Check(result.get())) {
    return py_fail(PyExc_ValueError, "score() must return {satisfied, score, reason?, cell?, terminal?}");
  }
  ai::ScoreVerdict verdict;
  Owned satisfied(DZ_PY_TRY(py_dict_get_str(result.get(), "satisfied")));
  if (!satisfied) return py_fail(PyExc_ValueError, "score() result missing 'satisfied'");
  verdict.satisfied = DZ_PY_TRY(py_take_bool(satisfied.get()));
  Owned score(DZ_PY_TRY(py_dict_get_str(result.get(), "score")));
  if (!score) return py_fail(PyExc_ValueError, "score() result missing 'score'");
  verdict.score = PyFloat_AsDouble(score.get());
  if (verdict.score == -1.0 && PyErr_Occurred()) return py_fail(PendingError::fetch());
  verdict.reason = DZ_PY_TRY(optional_text(result.get(), "reason"));
  verdict.cell = DZ_PY_TRY(optional_text(result.get(), "cell"));
  Owned terminal(DZ_PY_TRY(py_dict_get_str(result.get(), "terminal")));
  if (terminal) verdict.terminal = DZ_PY_TRY(py_take_bool(terminal.get()));
  return verdict;
}

PyResult<bool> cross_check_locked(PyObject* obj, const ai::CheckRequest& request) {
  Owned method = optional_attribute(obj, "cross_check");
  if (!method) return true;
  Owned result = DZ_PY_TRY(call_with_request(method.get(), request));
  if (!PyBool_Check(result.get())) return py_fail(PyExc_TypeError, "cross_check() must return a bool");
  return result.get() == Py_True;
}

// A checker attribute: absent when the lookup fails or gives None.
PyResult<std::optional<std::string>> checker_text(PyObject* obj, const char* name) {
  Owned value = optional_attribute(obj, name);
  if (!value) return std::optional<std::string>();
  return std::optional<std::string>(DZ_PY_TRY(py_take_string(value.get())));
}

template <class T>
Result<T, ai::VerifierError> engine_result(PyResult<T> r) {
  if (!r) return fail(verifier_error(std::move(r).error()));
  return std::move(*r);
}

}  // namespace

PyResult<std::shared_ptr<PyVerifier>> PyVerifier::create(PyObject* obj) {
  std::optional<std::string> id = DZ_PY_TRY(checker_text(obj, "checker_id"));
  std::optional<std::string> version = DZ_PY_TRY(checker_text(obj, "checker_version"));
  std::optional<ai::CheckerIdentity> identity;
  if (id && version) identity = ai::CheckerIdentity{*id, *version};
  Py_INCREF(obj);
  return std::make_shared<PyVerifier>(obj, std::move(identity));
}

PyVerifier::~PyVerifier() { drop_reference(obj_); }

Result<ai::Verdict, ai::VerifierError> PyVerifier::verify(const ai::CheckRequest& request) const {
  LockHold lock;
  return engine_result(verify_locked(obj_, request));
}

Result<ai::ScoreVerdict, ai::VerifierError> PyVerifier::score(const ai::CheckRequest& request) const {
  LockHold lock;
  return engine_result(score_locked(obj_, request));
}

Result<bool, ai::VerifierError> PyVerifier::cross_check(const ai::CheckRequest& request) const {
  LockHold lock;
  return engine_result(cross_check_locked(obj_, request));
}

}  // namespace dz::py
