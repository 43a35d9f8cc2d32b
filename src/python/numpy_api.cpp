#define DZ_NUMPY_IMPORT_HERE
#include "python/numpy_api.hpp"

#include <string>

namespace dz::py {

PyResult<void> ensure_numpy() {
  static bool ready = false;
  if (ready) return {};
  if (_import_array() < 0) return py_fail(PendingError::fetch());
  ready = true;
  return {};
}

PyResult<PyArrayObject*> as_exact_array(PyObject* obj, int ndim, int typenum, const char* dtype_name) {
  DZ_PY_CHECK(ensure_numpy());
  std::string want = "expected a " + std::to_string(ndim) + "-dimensional numpy array of dtype " + dtype_name;
  if (!PyArray_Check(obj))
    return py_fail(PyExc_TypeError, want + ", got '" + Py_TYPE(obj)->tp_name + "'");
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  PyArray_Descr* descr = PyArray_DESCR(arr);
  bool dtype_ok = PyArray_EquivTypenums(descr->type_num, typenum) && PyArray_ISNOTSWAPPED(arr);
  if (PyArray_NDIM(arr) != ndim || !dtype_ok) {
    PyObject* dt = PyObject_Str(reinterpret_cast<PyObject*>(descr));
    std::string got = dt ? PyUnicode_AsUTF8(dt) : "?";
    Py_XDECREF(dt);
    PyErr_Clear();
    return py_fail(PyExc_TypeError, want + ", got a " + std::to_string(PyArray_NDIM(arr)) +
                                        "-dimensional array of dtype " + got);
  }
  return arr;
}

}  // namespace dz::py
