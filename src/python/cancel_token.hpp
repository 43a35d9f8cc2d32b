// CancelToken: the Python face of the shared cancel flag.
#pragma once

#include "base/cancel_flag.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* cancel_token_type();  // borrowed, created on first use
void adopt_cancel_token_type(PyObject* type);

// The flag of a CancelToken argument (a new shared reference to its block),
// or the error for anything else.
PyResult<CancelFlag> cancel_flag_from_py(PyObject* obj);

}  // namespace dz::py
