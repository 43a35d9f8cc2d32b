#include "python/py_tool.hpp"

#include "json/json_writer.hpp"
#include "python/binding.hpp"
#include "python/extract.hpp"
#include "python/held_interruption.hpp"
#include "python/json_conversion.hpp"

namespace dz::py {

namespace {

// The exception being handled as "{qualified type name}: {str()}"; clears it
// (an interruption is kept for the entry to raise).
// Requires: the interpreter lock held and an exception set.
std::string take_exception_text() {
  PyObject *type = nullptr, *exc = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &exc, &traceback);
  PyErr_NormalizeException(&type, &exc, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  std::string out = "exception";
  if (exc == nullptr) return out;
  keep_interruption(exc);
  PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__");
  PyObject* text = PyObject_Str(exc);
  if (qualname != nullptr && PyUnicode_Check(qualname)) {
    if (const char* q = PyUnicode_AsUTF8(qualname)) out = q;
  }
  out += ": ";
  if (text != nullptr && PyUnicode_Check(text)) {
    Py_ssize_t n = 0;
    if (const char* t = PyUnicode_AsUTF8AndSize(text, &n)) out.append(t, static_cast<size_t>(n));
  }
  Py_XDECREF(qualname);
  Py_XDECREF(text);
  Py_DECREF(exc);
  PyErr_Clear();
  return out;
}

class PyTool final : public ai::AgentTool {
 public:
  PyTool(std::string name, std::string description, json::JsonValue schema, PyObject* object)
      : name_(std::move(name)), description_(std::move(description)), schema_(std::move(schema)), object_(object) {
    Py_INCREF(object_);
  }
  ~PyTool() override { drop_reference(object_); }

  llm::ToolSpec spec() const override { return {name_, description_, schema_}; }
  ai::ToolPermissions permissions() const override { return {}; }

  // Runs on the agent's thread, which does not hold the interpreter lock.
  ai::ToolOutput call(const json::JsonValue& arguments) const override {
    PyGILState_STATE state = PyGILState_Ensure();
    ai::ToolOutput out = call_locked(arguments);
    PyGILState_Release(state);
    return out;
  }

 private:
  ai::ToolOutput call_locked(const json::JsonValue& arguments) const {
    auto failed = [&](std::string message) { return fail(ai::ToolError::failed(name_, std::move(message))); };
    auto args = json_value_to_py(arguments);
    if (!args) {
      std::move(args).error().raise();
      return failed(take_exception_text());
    }
    PyObject* result = PyObject_CallMethod(object_, "call", "N", *args);
    if (result == nullptr) return failed(take_exception_text());
    if (PyUnicode_Check(result)) {
      Py_ssize_t n = 0;
      const char* text = PyUnicode_AsUTF8AndSize(result, &n);
      std::string out = text != nullptr ? std::string(text, static_cast<size_t>(n)) : std::string();
      Py_DECREF(result);
      if (text == nullptr) return failed(take_exception_text());
      return out;
    }
    auto value = py_to_json_value(result);
    Py_DECREF(result);
    if (!value) {
      std::move(value).error().raise();
      return failed(take_exception_text());
    }
    auto text = json::render_json(*value, json::JsonStyle::Compact);
    if (!text) return failed("the result could not be written as JSON");
    return std::move(*text);
  }

  std::string name_;
  std::string description_;
  json::JsonValue schema_;
  PyObject* object_;
};

PyResult<std::string> string_attribute(PyObject* object, const char* attr) {
  PyObject* value = PyObject_GetAttrString(object, attr);
  if (value == nullptr) return py_fail(PendingError::fetch());
  auto text = py_take_string(value);
  Py_DECREF(value);
  return text;
}

}  // namespace

PyResult<std::unique_ptr<ai::AgentTool>> make_py_tool(PyObject* object) {
  std::string name = DZ_PY_TRY(string_attribute(object, "name"));
  std::string description = DZ_PY_TRY(string_attribute(object, "description"));
  json::JsonValue schema = json::JsonValue::object();
  // A missing or unreadable schema advertises an empty object.
  PyObject* raw = PyObject_GetAttrString(object, "input_schema");
  if (raw == nullptr) {
    PyErr_Clear();
  } else {
    if (raw != Py_None) {
      auto converted = py_to_json_value(raw);
      if (!converted) {
        Py_DECREF(raw);
        return py_fail(std::move(converted).error());
      }
      schema = std::move(*converted);
    }
    Py_DECREF(raw);
  }
  return std::unique_ptr<ai::AgentTool>(new PyTool(std::move(name), std::move(description), std::move(schema), object));
}

}  // namespace dz::py
