// NumPy's C API for the binding layer. Every file that touches NumPy includes
// this header; the API table is imported once, lazily, on first use.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef DZ_NUMPY_IMPORT_HERE
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL dz_numpy_api
#include <numpy/arrayobject.h>

#include "python/pending_error.hpp"

namespace dz::py {

// Imports the NumPy API table on first call (with the interpreter lock held).
PyResult<void> ensure_numpy();

// A borrowed NumPy array of exactly `ndim` dimensions whose dtype is
// equivalent to `typenum` in native byte order; never converted. The error is
// a TypeError naming what was expected.
PyResult<PyArrayObject*> as_exact_array(PyObject* obj, int ndim, int typenum, const char* dtype_name);

}  // namespace dz::py
