#include "python/llm_client_dicts.hpp"

#include <memory>

#include <fmt/format.h>

#include "json/json_value.hpp"
#include "python/completion_dicts.hpp"
#include "python/extract.hpp"
#include "python/json_conversion.hpp"

namespace dz::py {

namespace {

struct DropRef {
  void operator()(PyObject* obj) const { Py_XDECREF(obj); }
};
// An owned reference released on every exit path, so a failed conversion
// leaves no half-built object behind.
using Owned = std::unique_ptr<PyObject, DropRef>;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

PyResult<Owned> get(PyObject* dict, const char* key) {
  PyObject* value = DZ_PY_TRY(py_dict_get_str(dict, key));
  return Owned(value);
}

PyResult<std::string> get_text_or_empty(PyObject* dict, const char* key) {
  Owned value = DZ_PY_TRY(get(dict, key));
  if (!value) return std::string();
  return py_take_string(value.get());
}

PyResult<json::JsonValue> get_json_or_empty_object(PyObject* dict, const char* key) {
  Owned value = DZ_PY_TRY(get(dict, key));
  if (!value) return json::JsonValue::object();
  return py_to_json_value(value.get());
}

template <class T, class ReadItem>
PyResult<std::vector<T>> items_from_py(PyObject* sequence, ReadItem&& read_item) {
  SequenceItems items = DZ_PY_TRY(py_take_sequence(sequence));
  std::vector<T> out;
  out.reserve(items.items().size());
  for (PyObject* item : items.items()) out.push_back(DZ_PY_TRY(read_item(item)));
  return out;
}

// Sets dict[key] = value, taking the value's reference.
PyResult<void> put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return py_fail(PendingError::fetch());
  Owned held(value);
  if (PyDict_SetItemString(dict, key, value) < 0) return py_fail(PendingError::fetch());
  return {};
}

PyObject* text_to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* none() { Py_RETURN_NONE; }

ObjResult new_dict() {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return py_fail(PendingError::fetch());
  return dict;
}

ObjResult tool_call_to_py(const llm::ToolCall& call) {
  Owned dict(DZ_PY_TRY(new_dict()));
  DZ_PY_CHECK(put(dict.get(), "id", text_to_py(call.id)));
  DZ_PY_CHECK(put(dict.get(), "name", text_to_py(call.name)));
  DZ_PY_CHECK(put(dict.get(), "arguments", DZ_PY_TRY(json_value_to_py(call.arguments))));
  return dict.release();
}

template <class T, class Write>
ObjResult list_to_py(const std::vector<T>& values, Write&& write) {
  Owned list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return py_fail(PendingError::fetch());
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = DZ_PY_TRY(write(values[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

ObjResult tool_choice_to_py(const llm::ToolChoice& choice) {
  switch (choice.kind) {
    case llm::ToolChoice::Kind::Auto:
      return text_to_py("auto");
    case llm::ToolChoice::Kind::Any:
      return text_to_py("any");
    case llm::ToolChoice::Kind::Tool: {
      Owned dict(DZ_PY_TRY(new_dict()));
      DZ_PY_CHECK(put(dict.get(), "type", text_to_py("tool")));
      DZ_PY_CHECK(put(dict.get(), "name", text_to_py(choice.name)));
      return dict.release();
    }
  }
  return text_to_py("auto");
}

}  // namespace

PyResult<PyObject*> py_dict_get_str(PyObject* dict, const char* key) {
  Owned name(PyUnicode_FromString(key));
  if (!name) return py_fail(PendingError::fetch());
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  if (value == nullptr) {
    if (PyErr_Occurred()) return py_fail(PendingError::fetch());
    return nullptr;
  }
  if (value == Py_None) return nullptr;
  Py_INCREF(value);
  return value;
}

PyResult<void> require_dict(PyObject* obj, std::string_view name) {
  if (PyDict_Check(obj)) return {};
  return py_fail(PyExc_ValueError, fmt::format("{} must be a dict", name));
}

PyResult<std::vector<llm::ToolCall>> tool_calls_from_py(PyObject* dict) {
  Owned value = DZ_PY_TRY(get(dict, "tool_calls"));
  if (!value) return std::vector<llm::ToolCall>{};
  return items_from_py<llm::ToolCall>(value.get(), tool_call_from_py);
}

PyResult<std::string> message_content_from_py(PyObject* dict) { return get_text_or_empty(dict, "content"); }

PyResult<llm::CompletionRequest> completion_request_from_py(PyObject* obj) {
  DZ_PY_CHECK(require_dict(obj, "request"));
  llm::CompletionRequest request;
  Owned messages = DZ_PY_TRY(get(obj, "messages"));
  if (!messages) return py_fail(PyExc_ValueError, "request missing 'messages'");
  request.messages = DZ_PY_TRY(messages_from_py(messages.get()));
  if (Owned tools = DZ_PY_TRY(get(obj, "tools"))) {
    request.tools = DZ_PY_TRY(items_from_py<llm::ToolSpec>(tools.get(), tool_spec_from_py));
  }
  if (Owned choice = DZ_PY_TRY(get(obj, "tool_choice"))) request.tool_choice = DZ_PY_TRY(tool_choice_from_py(choice.get()));
  if (Owned max_tokens = DZ_PY_TRY(get(obj, "max_tokens"))) {
    if (!PyLong_Check(max_tokens.get())) {
      return py_fail(PyExc_TypeError, fmt::format("'{}' object cannot be interpreted as an integer",
                                                  Py_TYPE(max_tokens.get())->tp_name));
    }
    request.max_tokens = DZ_PY_TRY(py_take_u32(max_tokens.get()));
  }
  if (Owned temperature = DZ_PY_TRY(get(obj, "temperature"))) {
    request.temperature = static_cast<float>(DZ_PY_TRY(py_take_f64(temperature.get())));
  }
  if (Owned effort = DZ_PY_TRY(get(obj, "effort"))) {
    std::string text = DZ_PY_TRY(py_take_string(effort.get()));
    request.effort = DZ_PY_TRY(effort_from_str(text));
  }
  if (Owned schema = DZ_PY_TRY(get(obj, "output_schema"))) request.output_schema = DZ_PY_TRY(py_to_json_value(schema.get()));
  if (Owned stop = DZ_PY_TRY(get(obj, "stop"))) request.stop = DZ_PY_TRY(py_take_string_vec(stop.get()));
  if (Owned seed = DZ_PY_TRY(get(obj, "seed"))) {
    if (!PyLong_Check(seed.get())) {
      return py_fail(PyExc_TypeError,
                     fmt::format("'{}' object cannot be interpreted as an integer", Py_TYPE(seed.get())->tp_name));
    }
    request.seed = DZ_PY_TRY(py_take_u64(seed.get()));
  }
  return request;
}

PyResult<std::vector<llm::CompletionMessage>> messages_from_py(PyObject* sequence) {
  return items_from_py<llm::CompletionMessage>(sequence, message_from_py);
}

PyResult<llm::CompletionMessage> message_from_py(PyObject* obj) {
  DZ_PY_CHECK(require_dict(obj, "message"));
  Owned role_value = DZ_PY_TRY(get(obj, "role"));
  if (!role_value) return py_fail(PyExc_ValueError, "message missing 'role'");
  std::string role = DZ_PY_TRY(py_take_string(role_value.get()));
  if (role == "user") return llm::CompletionMessage::user(DZ_PY_TRY(message_content_from_py(obj)));
  if (role == "system") return llm::CompletionMessage::system(DZ_PY_TRY(message_content_from_py(obj)));
  if (role == "tool") {
    Owned call_id = DZ_PY_TRY(get(obj, "call_id"));
    if (!call_id) return py_fail(PyExc_ValueError, "tool message requires 'call_id'");
    std::string id = DZ_PY_TRY(py_take_string(call_id.get()));
    std::string content = DZ_PY_TRY(message_content_from_py(obj));
    bool is_error = false;
    if (Owned flag = DZ_PY_TRY(get(obj, "is_error"))) is_error = DZ_PY_TRY(py_take_bool(flag.get()));
    return llm::CompletionMessage::tool(std::move(id), std::move(content), is_error);
  }
  if (role == "assistant") {
    std::string content = DZ_PY_TRY(message_content_from_py(obj));
    std::vector<llm::ToolCall> calls = DZ_PY_TRY(tool_calls_from_py(obj));
    return llm::CompletionMessage::assistant(std::move(content), std::move(calls));
  }
  return py_fail(PyExc_ValueError, fmt::format("unknown message role '{}' (system|user|assistant|tool)", role));
}

PyResult<llm::ToolSpec> tool_spec_from_py(PyObject* obj) {
  DZ_PY_CHECK(require_dict(obj, "tool spec"));
  llm::ToolSpec spec;
  Owned name = DZ_PY_TRY(get(obj, "name"));
  if (!name) return py_fail(PyExc_ValueError, "tool spec missing 'name'");
  spec.name = DZ_PY_TRY(py_take_string(name.get()));
  spec.description = DZ_PY_TRY(get_text_or_empty(obj, "description"));
  spec.input_schema = DZ_PY_TRY(get_json_or_empty_object(obj, "input_schema"));
  return spec;
}

PyResult<llm::ToolCall> tool_call_from_py(PyObject* obj) {
  DZ_PY_CHECK(require_dict(obj, "tool call"));
  llm::ToolCall call;
  call.id = DZ_PY_TRY(get_text_or_empty(obj, "id"));
  Owned name = DZ_PY_TRY(get(obj, "name"));
  if (!name) return py_fail(PyExc_ValueError, "tool call missing 'name'");
  call.name = DZ_PY_TRY(py_take_string(name.get()));
  call.arguments = DZ_PY_TRY(get_json_or_empty_object(obj, "arguments"));
  return call;
}

PyResult<llm::ToolChoice> tool_choice_from_py(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    std::string text = ascii_lower(DZ_PY_TRY(py_take_string(obj)));
    if (text == "auto") return llm::ToolChoice::automatic();
    if (text == "any") return llm::ToolChoice::any();
    return py_fail(PyExc_ValueError, fmt::format("unknown tool_choice '{}' (auto|any|{{type:tool,name}})", text));
  }
  DZ_PY_CHECK(require_dict(obj, "tool_choice"));
  Owned name = DZ_PY_TRY(get(obj, "name"));
  if (!name) return py_fail(PyExc_ValueError, "tool_choice tool requires 'name'");
  return llm::ToolChoice::tool(DZ_PY_TRY(py_take_string(name.get())));
}

PyResult<llm::ReasoningEffort> effort_from_str(std::string_view text) {
  std::string lower = ascii_lower(text);
  if (lower == "low") return llm::ReasoningEffort::Low;
  if (lower == "med" || lower == "medium") return llm::ReasoningEffort::Medium;
  if (lower == "high") return llm::ReasoningEffort::High;
  if (lower == "max") return llm::ReasoningEffort::Max;
  return py_fail(PyExc_ValueError, fmt::format("unknown effort '{}' (low|medium|high|max)", lower));
}

PyResult<llm::FinishReason> finish_reason_from_str(std::string_view text) {
  std::string lower = ascii_lower(text);
  if (lower == "stop") return llm::FinishReason::Stop;
  if (lower == "length") return llm::FinishReason::Length;
  if (lower == "tool_use" || lower == "tooluse") return llm::FinishReason::ToolUse;
  if (lower == "refusal") return llm::FinishReason::Refusal;
  if (lower == "content_filter" || lower == "contentfilter") return llm::FinishReason::ContentFilter;
  if (lower == "error") return llm::FinishReason::Error;
  return py_fail(PyExc_ValueError,
                 fmt::format("unknown finish_reason '{}' (stop|length|tool_use|refusal|content_filter|error)", lower));
}

ObjResult message_to_py(const llm::CompletionMessage& message) {
  Owned dict(DZ_PY_TRY(new_dict()));
  DZ_PY_CHECK(put(dict.get(), "role", text_to_py(message.role())));
  if (const auto* tool = std::get_if<llm::ToolMessage>(&message.body)) {
    DZ_PY_CHECK(put(dict.get(), "call_id", text_to_py(tool->call_id)));
    DZ_PY_CHECK(put(dict.get(), "content", text_to_py(tool->content)));
    DZ_PY_CHECK(put(dict.get(), "is_error", PyBool_FromLong(tool->is_error)));
  } else if (const auto* assistant = std::get_if<llm::AssistantMessage>(&message.body)) {
    DZ_PY_CHECK(put(dict.get(), "content", text_to_py(assistant->content)));
    DZ_PY_CHECK(put(dict.get(), "tool_calls", DZ_PY_TRY(tool_calls_to_py(assistant->tool_calls))));
  } else if (const auto* user = std::get_if<llm::UserMessage>(&message.body)) {
    DZ_PY_CHECK(put(dict.get(), "content", text_to_py(user->content)));
  } else {
    DZ_PY_CHECK(put(dict.get(), "content", text_to_py(std::get<llm::SystemMessage>(message.body).content)));
  }
  return dict.release();
}

ObjResult tool_calls_to_py(const std::vector<llm::ToolCall>& calls) { return list_to_py(calls, tool_call_to_py); }

ObjResult completion_request_to_py(const llm::CompletionRequest& request, std::string_view model_id) {
  Owned dict(DZ_PY_TRY(new_dict()));
  DZ_PY_CHECK(put(dict.get(), "messages", DZ_PY_TRY(list_to_py(request.messages, message_to_py))));
  DZ_PY_CHECK(put(dict.get(), "tools", DZ_PY_TRY(list_to_py(request.tools, tool_spec_to_py))));
  DZ_PY_CHECK(put(dict.get(), "tool_choice", DZ_PY_TRY(tool_choice_to_py(request.tool_choice))));
  DZ_PY_CHECK(put(dict.get(), "max_tokens",
                  request.max_tokens ? PyLong_FromUnsignedLong(*request.max_tokens) : none()));
  // The stored 32-bit value widened exactly: 0.7 reads back as 0.699999988079071.
  DZ_PY_CHECK(put(dict.get(), "temperature",
                  request.temperature ? PyFloat_FromDouble(static_cast<double>(*request.temperature)) : none()));
  DZ_PY_CHECK(put(dict.get(), "effort",
                  request.effort ? text_to_py(llm::reasoning_effort_text(*request.effort)) : none()));
  DZ_PY_CHECK(put(dict.get(), "output_schema",
                  request.output_schema ? DZ_PY_TRY(json_value_to_py(*request.output_schema)) : none()));
  DZ_PY_CHECK(put(dict.get(), "stop",
                  DZ_PY_TRY(list_to_py(request.stop, [](const std::string& s) -> ObjResult {
                    PyObject* text = text_to_py(s);
                    if (text == nullptr) return py_fail(PendingError::fetch());
                    return text;
                  }))));
  DZ_PY_CHECK(put(dict.get(), "seed", request.seed ? PyLong_FromUnsignedLongLong(*request.seed) : none()));
  DZ_PY_CHECK(put(dict.get(), "model_id", text_to_py(model_id)));
  return dict.release();
}

ObjResult completion_response_to_py(const llm::CompletionResponse& response) {
  Owned dict(DZ_PY_TRY(new_dict()));
  DZ_PY_CHECK(put(dict.get(), "content", text_to_py(response.content)));
  DZ_PY_CHECK(put(dict.get(), "tool_calls", DZ_PY_TRY(tool_calls_to_py(response.tool_calls))));
  if (response.usage) {
    Owned usage(DZ_PY_TRY(new_dict()));
    DZ_PY_CHECK(put(usage.get(), "input_tokens", PyLong_FromUnsignedLong(response.usage->input_tokens)));
    DZ_PY_CHECK(put(usage.get(), "output_tokens", PyLong_FromUnsignedLong(response.usage->output_tokens)));
    DZ_PY_CHECK(put(usage.get(), "cost_usd",
                    response.usage->cost_usd ? PyFloat_FromDouble(*response.usage->cost_usd) : none()));
    DZ_PY_CHECK(put(dict.get(), "usage", usage.release()));
  } else {
    DZ_PY_CHECK(put(dict.get(), "usage", none()));
  }
  DZ_PY_CHECK(put(dict.get(), "finish_reason", text_to_py(llm::finish_reason_text(response.finish_reason))));
  return dict.release();
}

}  // namespace dz::py
