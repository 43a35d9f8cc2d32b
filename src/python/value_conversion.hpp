// SQL values across the boundary: result values to Python objects and
// statement parameters to values.
#pragma once

#include <optional>
#include <vector>

#include "python/pending_error.hpp"

namespace dz::sql {
class Value;
}

namespace dz::py {

ObjResult value_to_py(const sql::Value& value);
PyResult<sql::Value> py_to_value(PyObject* obj);
// The items of a parameter sequence (already split), or nothing.
PyResult<std::optional<std::vector<sql::Value>>> params_to_values(const std::vector<PyObject*>* items);
// The values of a statement's parameter sequence (any sequence but str).
// Requires: the interpreter lock is held.
PyResult<std::vector<sql::Value>> sequence_to_values(PyObject* params);

}  // namespace dz::py
