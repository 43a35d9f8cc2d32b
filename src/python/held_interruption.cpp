#include "python/held_interruption.hpp"

namespace dz::py {
namespace {

thread_local InterruptionScope* tl_scope = nullptr;

// The interpreter's current error as one exception object, a new reference
// (null when there is none); the error is cleared.
PyObject* fetch_exception() {
  PyObject* type = nullptr;
  PyObject* exc = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &exc, &trace);
  PyErr_NormalizeException(&type, &exc, &trace);
  if (exc != nullptr && trace != nullptr) PyException_SetTraceback(exc, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return exc;
}

}  // namespace

InterruptionScope::InterruptionScope() : outer_(tl_scope) { tl_scope = this; }

InterruptionScope::~InterruptionScope() {
  tl_scope = outer_;
  Py_XDECREF(kept_);
}

void InterruptionScope::raise_kept() {
  PyObject* exc = kept_;
  kept_ = nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
}

void InterruptionScope::keep(PyObject* exc) {
  if (kept_ == nullptr) kept_ = Py_NewRef(exc);
  stop_.cancel();
}

void keep_interruption(PyObject* exc) {
  InterruptionScope* scope = tl_scope;
  if (exc == nullptr || scope == nullptr || PyErr_GivenExceptionMatches(exc, PyExc_Exception)) return;
  scope->keep(exc);
}

void clear_error_keeping_interruption() {
  PyObject* exc = fetch_exception();
  keep_interruption(exc);
  Py_XDECREF(exc);
}

void run_signal_handlers() {
  if (PyErr_CheckSignals() == 0) return;
  PyObject* exc = fetch_exception();
  if (exc != nullptr && tl_scope != nullptr) tl_scope->keep(exc);
  Py_XDECREF(exc);
}

CancelFlag interruption_stop_flag() {
  InterruptionScope* scope = tl_scope;
  if (scope == nullptr) return CancelFlag();
  if (scope->stop_.empty()) scope->stop_ = CancelFlag::make();
  return scope->stop_;
}

}  // namespace dz::py
