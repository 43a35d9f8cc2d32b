#include "python/python_callback.hpp"

#include "python/held_interruption.hpp"

namespace dz::py {

namespace {

struct DropRef {
  void operator()(PyObject* obj) const { Py_XDECREF(obj); }
};
using Owned = std::unique_ptr<PyObject, DropRef>;

}  // namespace

std::string python_failure_text(PendingError error) {
  Owned exc(pending_exception(std::move(error)));
  if (!exc) return "<exception str() failed>";
  return describe_exception(exc.get());
}

PyObject* pending_exception(PendingError error) {
  Owned exc(std::move(error).materialize());
  if (!exc) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    exc.reset(value);
  }
  keep_interruption(exc.get());
  return exc.release();
}

std::string describe_exception(PyObject* exc) {
  std::string name = "<unknown>";
  if (Owned qualname{PyType_GetQualName(Py_TYPE(exc))}) {
    if (const char* text = PyUnicode_AsUTF8(qualname.get())) name = text;
  }
  PyErr_Clear();
  std::string message = "<exception str() failed>";
  if (Owned str{PyObject_Str(exc)}) {
    Py_ssize_t len = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(str.get(), &len)) message.assign(text, static_cast<size_t>(len));
  }
  PyErr_Clear();
  return name + ": " + message;
}

}  // namespace dz::py
