#include "python/held_interruption.hpp"

namespace dz::py {
namespace {

thread_local InterruptionScope* tl_scope = nullptr;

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

void keep_interruption(PyObject* exc) {
  InterruptionScope* scope = tl_scope;
  if (exc == nullptr || scope == nullptr || PyErr_GivenExceptionMatches(exc, PyExc_Exception)) return;
  if (scope->kept_ == nullptr) scope->kept_ = Py_NewRef(exc);
  scope->stop_.cancel();
}

void clear_error_keeping_interruption() {
  PyObject* type = nullptr;
  PyObject* exc = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &exc, &trace);
  PyErr_NormalizeException(&type, &exc, &trace);
  if (exc != nullptr && trace != nullptr) PyException_SetTraceback(exc, trace);
  keep_interruption(exc);
  Py_XDECREF(type);
  Py_XDECREF(exc);
  Py_XDECREF(trace);
}

CancelFlag interruption_stop_flag() {
  InterruptionScope* scope = tl_scope;
  if (scope == nullptr) return CancelFlag();
  if (scope->stop_.empty()) scope->stop_ = CancelFlag::make();
  return scope->stop_;
}

}  // namespace dz::py
