// LLM requests and answers as Python dicts and lists, both ways. Readers
// raise at the first malformed field and keep nothing of a partial value;
// writers always produce every key, in a fixed order. A key mapped to None
// counts as missing. All of it runs with the interpreter lock held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "llm/lib/completion.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

// A new reference to dict[key] (the dict's own lookup, never a subclass's
// __getitem__); nullptr when the key is missing or maps to None.
PyResult<PyObject*> py_dict_get_str(PyObject* dict, const char* key);
// ValueError "{name} must be a dict" unless `obj` is a dict or a subclass.
PyResult<void> require_dict(PyObject* obj, std::string_view name);

PyResult<llm::CompletionRequest> completion_request_from_py(PyObject* obj);
PyResult<llm::CompletionMessage> message_from_py(PyObject* obj);
PyResult<std::vector<llm::CompletionMessage>> messages_from_py(PyObject* sequence);
PyResult<llm::ToolSpec> tool_spec_from_py(PyObject* obj);
PyResult<llm::ToolCall> tool_call_from_py(PyObject* obj);
PyResult<llm::ToolChoice> tool_choice_from_py(PyObject* obj);
PyResult<llm::ReasoningEffort> effort_from_str(std::string_view text);
// Any letter case; "tooluse" and "contentfilter" are accepted too.
PyResult<llm::FinishReason> finish_reason_from_str(std::string_view text);
// The text of dict["content"] (empty when missing).
PyResult<std::string> message_content_from_py(PyObject* dict);
// The calls of dict["tool_calls"] (none when missing).
PyResult<std::vector<llm::ToolCall>> tool_calls_from_py(PyObject* dict);

// Every key present: messages, tools, tool_choice, max_tokens, temperature,
// effort, output_schema, stop, seed, model_id.
ObjResult completion_request_to_py(const llm::CompletionRequest& request, std::string_view model_id);
ObjResult message_to_py(const llm::CompletionMessage& message);
ObjResult tool_calls_to_py(const std::vector<llm::ToolCall>& calls);
// content, tool_calls, usage (None or input_tokens/output_tokens/cost_usd),
// finish_reason.
ObjResult completion_response_to_py(const llm::CompletionResponse& response);

}  // namespace dz::py
