#include "python/llm_client_adaptor.hpp"

#include <algorithm>
#include <limits>

#include "llm/lib/model_id.hpp"
#include "python/binding.hpp"
#include "python/extract.hpp"
#include "python/held_interruption.hpp"
#include "python/llm_client_dicts.hpp"
#include "python/python_callback.hpp"

namespace dz::py {

namespace {

struct DropRef {
  void operator()(PyObject* obj) const { Py_XDECREF(obj); }
};
using Owned = std::unique_ptr<PyObject, DropRef>;

uint32_t saturate_u32(uint64_t count) {
  return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

PyResult<std::shared_ptr<PyLlmClient>> PyLlmClient::create(PyObject* obj) {
  Owned id(PyObject_GetAttrString(obj, "model_id"));
  if (!id) return py_fail(PendingError::fetch());
  std::string model_id = DZ_PY_TRY(py_take_string(id.get()));
  if (auto refusal = llm::model_id_refusal(model_id)) return py_fail(PendingError::builtin(PyExc_ValueError, *refusal));
  Py_INCREF(obj);
  return std::make_shared<PyLlmClient>(obj, std::move(model_id));
}

PyLlmClient::~PyLlmClient() { drop_reference(obj_); }

Result<llm::CompletionResponse, llm::LlmClientError> PyLlmClient::complete(
    const llm::CompletionRequest& request) const {
  LockHold hold;
  auto response = complete_locked(request);
  if (!response) return fail(llm::LlmClientError::backend(python_failure_text(std::move(response).error())));
  return std::move(*response);
}

PyResult<llm::CompletionResponse> PyLlmClient::complete_locked(const llm::CompletionRequest& request) const {
  Owned request_dict(DZ_PY_TRY(completion_request_to_py(request, model_id_)));
  Owned name(PyUnicode_FromString("complete"));
  if (!name) return py_fail(PendingError::fetch());
  Owned result(PyObject_CallMethodOneArg(obj_, name.get(), request_dict.get()));
  if (!result) return py_fail(PendingError::fetch());

  llm::CompletionResponse response;
  bool usage_given = false;
  if (PyUnicode_Check(result.get())) {
    response.content = DZ_PY_TRY(py_take_string(result.get()));
  } else {
    DZ_PY_CHECK(require_dict(result.get(), "complete() result (str or dict)"));
    response.content = DZ_PY_TRY(message_content_from_py(result.get()));
    response.tool_calls = DZ_PY_TRY(tool_calls_from_py(result.get()));
    if (Owned usage{DZ_PY_TRY(py_dict_get_str(result.get(), "usage"))}) {
      // A malformed usage stays absent: the run then cannot count its tokens.
      usage_given = true;
      if (auto read = usage_from_py(usage.get())) {
        response.usage = llm::TokenUsage{read->input_tokens, read->output_tokens, read->cost_usd};
      }
    }
    if (Owned reason{DZ_PY_TRY(py_dict_get_str(result.get(), "finish_reason"))}) {
      std::string text = DZ_PY_TRY(py_take_string(reason.get()));
      response.finish_reason = DZ_PY_TRY(finish_reason_from_str(text));
    } else {
      response.finish_reason = response.tool_calls.empty() ? llm::FinishReason::Stop : llm::FinishReason::ToolUse;
    }
  }
  if (!usage_given) {
    // Objects that report no usage (plain text answers above all) are
    // counted like the provider would: the request's messages in, the
    // answer as one assistant message out, cost unknown.
    llm::CompletionMessage answer = llm::CompletionMessage::assistant(response.content, response.tool_calls);
    response.usage = llm::TokenUsage{saturate_u32(count_tokens_locked(request.messages)),
                                     saturate_u32(count_tokens_locked(std::span(&answer, 1))), std::nullopt};
  }
  return response;
}

std::optional<uint64_t> PyLlmClient::user_count_tokens_locked(std::span<const llm::CompletionMessage> messages) const {
  Owned method(PyObject_GetAttrString(obj_, "count_tokens"));
  if (!method || method.get() == Py_None) return std::nullopt;
  Owned list(PyList_New(static_cast<Py_ssize_t>(messages.size())));
  if (!list) return std::nullopt;
  for (size_t i = 0; i < messages.size(); ++i) {
    auto item = message_to_py(messages[i]);
    if (!item) return std::nullopt;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), *item);
  }
  Owned count(PyObject_CallOneArg(method.get(), list.get()));
  if (!count || !PyLong_Check(count.get())) return std::nullopt;
  unsigned long long value = PyLong_AsUnsignedLongLong(count.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<uint64_t>(value);
}

uint64_t PyLlmClient::count_tokens_locked(std::span<const llm::CompletionMessage> messages) const {
  auto counted = user_count_tokens_locked(messages);
  clear_error_keeping_interruption();  // the user's failures fall back to the estimate
  if (counted) return *counted;
  return llm::llm_count_tokens_estimate(messages);
}

uint64_t PyLlmClient::count_tokens(std::span<const llm::CompletionMessage> messages) const {
  std::optional<uint64_t> counted;
  {
    LockHold hold;
    counted = user_count_tokens_locked(messages);
    clear_error_keeping_interruption();
  }
  if (counted) return *counted;
  return llm::llm_count_tokens_estimate(messages);
}

}  // namespace dz::py
