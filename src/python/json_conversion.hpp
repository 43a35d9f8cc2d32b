// JSON values across the boundary, through the interpreter's own `json`
// module so that number texts keep their exact meaning both ways.
#pragma once

#include <string>

#include "python/pending_error.hpp"

namespace dz::json {
class JsonValue;
struct JsonError;
struct JsonWriteError;
}  // namespace dz::json

namespace dz::py {

PendingError json_error_to_py(const json::JsonError& error);
PendingError json_error_to_py(const json::JsonWriteError& error);

// A new Python object: null is None; anything else is written as compact JSON
// text and read back with json.loads.
ObjResult json_value_to_py(const json::JsonValue& value);

// The text json.dumps gives for the (borrowed) object, unchanged.
PyResult<std::string> py_json_dumps(PyObject* obj);

// json.dumps of the (borrowed) object, read back with the JSON reader as one
// whole document; None is JSON null.
PyResult<json::JsonValue> py_to_json_value(PyObject* obj);

}  // namespace dz::py
