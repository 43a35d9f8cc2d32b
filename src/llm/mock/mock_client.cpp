#include "llm/mock/mock_client.hpp"

#include <utility>

namespace dz::llm {

MockLlmClient::MockLlmClient(std::string model_id, std::deque<CompletionResponse> responses)
    : model_id_(std::move(model_id)), responses_(std::move(responses)) {}

std::shared_ptr<MockLlmClient> MockLlmClient::scripted_default() {
  std::deque<CompletionResponse> script;
  script.push_back(CompletionResponse{"mock", {}, std::nullopt, FinishReason::Stop});
  return std::make_shared<MockLlmClient>("mock", std::move(script));
}

Result<CompletionResponse, LlmClientError> MockLlmClient::complete(const CompletionRequest&) const {
  std::optional<CompletionResponse> next;
  {
    std::lock_guard lock(mutex_);
    if (!responses_.empty()) {
      next = std::move(responses_.front());
      responses_.pop_front();
    }
  }
  if (!next) return fail(LlmClientError::backend("mock: no scripted responses left"));
  return std::move(*next);
}

uint64_t MockLlmClient::count_tokens(std::span<const CompletionMessage> messages) const {
  return llm_count_tokens_estimate(messages);
}

}  // namespace dz::llm
