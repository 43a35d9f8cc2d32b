#include "python/json_conversion.hpp"

#include "json/json_error.hpp"
#include "json/json_reader.hpp"
#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "python/exceptions.hpp"

namespace dz::py {

PendingError json_error_to_py(const json::JsonError& error) {
  return raise_with_category(ExceptionCategory::Data, error.display());
}

PendingError json_error_to_py(const json::JsonWriteError& error) {
  return raise_with_category(ExceptionCategory::Data, error.display());
}

ObjResult json_value_to_py(const json::JsonValue& value) {
  if (value.is_null()) Py_RETURN_NONE;
  auto text = json::render_json(value, json::JsonStyle::Compact);
  if (!text) return py_fail(json_error_to_py(text.error()));
  PyObject* module = PyImport_ImportModule("json");
  if (module == nullptr) return py_fail(PendingError::fetch());
  PyObject* result = PyObject_CallMethod(module, "loads", "s#", text->data(), static_cast<Py_ssize_t>(text->size()));
  Py_DECREF(module);
  if (result == nullptr) return py_fail(PendingError::fetch());
  return result;
}

PyResult<std::string> py_json_dumps(PyObject* obj) {
  PyObject* module = PyImport_ImportModule("json");
  if (module == nullptr) return py_fail(PendingError::fetch());
  PyObject* dumps = PyObject_GetAttrString(module, "dumps");
  Py_DECREF(module);
  if (dumps == nullptr) return py_fail(PendingError::fetch());
  PyObject* text = PyObject_CallOneArg(dumps, obj);
  Py_DECREF(dumps);
  if (text == nullptr) return py_fail(PendingError::fetch());
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &len);
  if (utf8 == nullptr) {
    Py_DECREF(text);
    return py_fail(PendingError::fetch());
  }
  std::string out(utf8, static_cast<size_t>(len));
  Py_DECREF(text);
  return out;
}

PyResult<json::JsonValue> py_to_json_value(PyObject* obj) {
  if (obj == Py_None) return json::JsonValue::null();
  std::string text = DZ_PY_TRY(py_json_dumps(obj));
  auto parsed = json::json_from_str(text);
  if (!parsed) return py_fail(json_error_to_py(parsed.error()));
  return std::move(*parsed);
}

}  // namespace dz::py
