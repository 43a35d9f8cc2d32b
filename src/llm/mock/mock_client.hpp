// A client that answers from a script instead of a provider: each call hands
// out the next scripted response, whatever the request says.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "llm/lib/client.hpp"

namespace dz::llm {

class MockLlmClient final : public LlmClient {
 public:
  MockLlmClient(std::string model_id, std::deque<CompletionResponse> responses);

  // The client the provider name "mock" builds: model id "mock", one answer
  // "mock" without usage.
  static std::shared_ptr<MockLlmClient> scripted_default();

  Result<CompletionResponse, LlmClientError> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const override { return model_id_; }
  LlmClientIdentity identity() const override { return in_process_identity(); }
  bool supports_structured_output() const override { return false; }
  uint64_t count_tokens(std::span<const CompletionMessage> messages) const override;

 private:
  std::string model_id_;
  mutable std::mutex mutex_;
  mutable std::deque<CompletionResponse> responses_;  // guarded by mutex_
};

}  // namespace dz::llm
