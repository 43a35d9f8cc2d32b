// Builds the module's classes as heap types: base object, full name
// "builtins.<Name>", not subclassable, no instance dict, no weak references,
// no garbage-collection support; not instantiable without a constructor.
#pragma once

#include "python/pending_error.hpp"

namespace dz::py {

struct ClassSpec {
  const char* name;            // short name, e.g. "CancelToken"
  const char* text_signature;  // constructor signature "CancelToken()", or nullptr
  const char* doc;             // docstring body
  Py_ssize_t basicsize;
  newfunc constructor = nullptr;
  reprfunc repr = nullptr;
  lenfunc len = nullptr;
  destructor dealloc = nullptr;
  PyMethodDef* methods = nullptr;
  PyGetSetDef* getset = nullptr;
};

// The class object (borrowed), created on the first call of the process; or
// NULL with RuntimeError "An error occurred while initializing class {}" set.
class TypeCell {
 public:
  explicit TypeCell(const ClassSpec& spec) : spec_(spec) {}
  PyTypeObject* get();
  // Uses a class that `_core` already created (the test hooks do this).
  void adopt(PyObject* type);

 private:
  const ClassSpec& spec_;
  PyObject* type_ = nullptr;
};

}  // namespace dz::py
