// The native module `_core`: multi-phase initialisation. The exec step
// publishes, in a fixed order, the version, the exception classes, the
// functions and the classes; importing does nothing else.
#include "python/binding.hpp"
#include "python/exceptions.hpp"
#include "python/registry.hpp"

namespace dz::py {

namespace {

constexpr const char* kVersion = "2.7.0";

// Appends `name` to `__all__` and sets the attribute; consumes `value`.
bool module_add(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(value);
      return false;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return false;
    }
  } else if (!PyList_Check(all)) {
    PyErr_Format(PyExc_TypeError, "expected '__all__' to be a list, not '%s'", Py_TYPE(all)->tp_name);
    Py_DECREF(all);
    Py_DECREF(value);
    return false;
  }
  PyObject* name_obj = PyUnicode_FromString(name);
  bool appended = name_obj != nullptr && PyList_Append(all, name_obj) == 0;
  Py_XDECREF(name_obj);
  Py_DECREF(all);
  if (!appended) {
    Py_DECREF(value);
    if (!PyErr_Occurred()) raise_internal_fault("could not append to __all__");
    return false;
  }
  int rc = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* new_ref(PyObject* o) {
  Py_XINCREF(o);
  return o;
}

bool publish(PyObject* module, const ExportEntry& e) {
  switch (e.kind) {
    case ExportKind::Version:
      return module_add(module, e.name, PyUnicode_FromString(kVersion));
    case ExportKind::Exception: {
      PyObject* cls = e.exception();
      if (cls == nullptr) return false;
      if (e.exception == agent_error_type &&
          (PyObject_SetAttrString(cls, "recovery", Py_None) < 0 ||
           PyObject_SetAttrString(cls, "storage_error", Py_None) < 0))
        return false;
      return module_add(module, e.name, new_ref(cls));
    }
    case ExportKind::Function: {
      PyObject* modname = PyModule_GetNameObject(module);
      if (modname == nullptr) return false;
      PyObject* fn = PyCFunction_NewEx(e.function, module, modname);
      Py_DECREF(modname);
      return module_add(module, e.name, fn);
    }
    case ExportKind::Class:
      return module_add(module, e.name, new_ref(reinterpret_cast<PyObject*>(e.type())));
  }
  return false;
}

int module_exec(PyObject* module) {
  EntryGuard guard;
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
    return -1;
  }
  for (const ExportEntry& e : module_exports()) {
    if (!e.built()) continue;
    if (!publish(module, e)) return -1;
  }
  return 0;
}

PyModuleDef_Slot core_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, core_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace dz::py

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&dz::py::core_module); }
