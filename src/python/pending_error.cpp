#include "python/pending_error.hpp"

namespace dz::py {

PendingError PendingError::fetch() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  if (value == nullptr) return builtin(PyExc_SystemError, "error return without exception set");
  return from_instance(value);
}

PendingError& PendingError::operator=(PendingError&& o) noexcept {
  if (this != &o) {
    Py_XDECREF(instance_);
    accessor_ = o.accessor_;
    builtin_ = o.builtin_;
    instance_ = std::exchange(o.instance_, nullptr);
    message_ = std::move(o.message_);
    note_ = std::move(o.note_);
  }
  return *this;
}

PendingError::~PendingError() {
  // An exception object is only ever held with the interpreter lock taken.
  Py_XDECREF(instance_);
}

PyObject* PendingError::materialize() && {
  PyObject* exc = std::exchange(instance_, nullptr);
  if (exc == nullptr) {
    PyObject* cls = builtin_ != nullptr ? builtin_ : accessor_();
    if (cls == nullptr) return nullptr;
    PyObject* msg = PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size()));
    if (msg == nullptr) return nullptr;
    exc = PyObject_CallOneArg(cls, msg);
    Py_DECREF(msg);
    if (exc == nullptr) return nullptr;
  }
  if (!note_.empty()) {
    PyObject* r = PyObject_CallMethod(exc, "add_note", "s#", note_.data(), static_cast<Py_ssize_t>(note_.size()));
    if (r == nullptr) {
      Py_DECREF(exc);
      return nullptr;
    }
    Py_DECREF(r);
  }
  return exc;
}

void PendingError::raise() && {
  PyObject* exc = std::move(*this).materialize();
  if (exc == nullptr) return;  // materialising failed: that error is set instead
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
}

void raise_chained(PyObject* cls, const std::string& message) {
  PendingError cause = PendingError::fetch();
  PyObject* cause_exc = std::move(cause).materialize();
  PyErr_SetString(cls, message.c_str());
  if (cause_exc == nullptr) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyException_SetCause(value, cause_exc);  // steals cause_exc
  PyErr_Restore(type, value, tb);
}

}  // namespace dz::py
