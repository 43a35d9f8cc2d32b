// PyLlmClient: a user's Python object with `model_id` and `complete(request)`
// made an engine LLM client, so the agent runtime can drive it from engine
// code. Each operation takes the interpreter lock for itself; a Python failure
// reaches the engine as a backend error "{qualname}: {str}".
#pragma once

#include <memory>
#include <string>

#include "llm/lib/client.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

class PyLlmClient final : public llm::LlmClient {
 public:
  // Reads `model_id` once (it must be a str the client's traces can record,
  // else ValueError). Requires: interpreter lock held.
  static PyResult<std::shared_ptr<PyLlmClient>> create(PyObject* obj);
  ~PyLlmClient() override;

  // Requires: interpreter lock not held by this thread.
  Result<llm::CompletionResponse, llm::LlmClientError> complete(const llm::CompletionRequest& request) const override;
  std::string_view model_id() const override { return model_id_; }
  llm::LlmClientIdentity identity() const override { return llm::in_process_identity(); }
  bool supports_structured_output() const override { return false; }
  // The object's own `count_tokens(messages)` when it answers with an
  // unsigned 64-bit int, else the estimate. Never fails.
  // Requires: interpreter lock not held by this thread.
  uint64_t count_tokens(std::span<const llm::CompletionMessage> messages) const override;

  PyLlmClient(PyObject* obj, std::string model_id) : obj_(obj), model_id_(std::move(model_id)) {}

 private:
  PyResult<llm::CompletionResponse> complete_locked(const llm::CompletionRequest& request) const;
  std::optional<uint64_t> user_count_tokens_locked(std::span<const llm::CompletionMessage> messages) const;
  uint64_t count_tokens_locked(std::span<const llm::CompletionMessage> messages) const;

  PyObject* obj_;  // strong reference, dropped with the adaptor
  std::string model_id_;
};

}  // namespace dz::py
