#include "ai/agent/recorded_call.hpp"

namespace dz::ai {

RecordedError RecordedError::from_client(const llm::LlmClientError& error) {
  using K = llm::LlmClientError::Kind;
  switch (error.kind) {
    case K::Unsupported:
      return {Kind::UnsupportedRequest, error.text, 0, {}};
    case K::Backend:
      return {Kind::Backend, error.text, 0, {}};
    case K::Http:
      return {Kind::Http, error.text, error.status, error.retry_after};
    case K::Transport:
      return {Kind::Transport, error.text, 0, {}};
  }
  return {Kind::Backend, error.text, 0, {}};
}

RecordedCall RecordedCall::make(llm::CompletionRequest request, std::string model_id, llm::LlmClientIdentity identity,
                                const Result<llm::CompletionResponse, llm::LlmClientError>& outcome) {
  RecordedCall call;
  call.request = std::move(request);
  call.model_id = std::move(model_id);
  call.identity = std::move(identity);
  call.attempt = 1;
  if (outcome) {
    call.outcome = *outcome;
  } else {
    call.outcome = RecordedError::from_client(outcome.error());
  }
  return call;
}

}  // namespace dz::ai
