// An engine LLM client that notices Ctrl-C. A built-in provider's HTTP call
// runs without the interpreter lock, so the signal handlers that raise
// KeyboardInterrupt only run once the interpreter gets control back: without
// a poll, a run would go on to its end over every later call and tool. This
// client wraps the one a run uses and runs the pending handlers around each
// call; an exception they raise is kept for the entry like a callback's
// interruption, and the run stops at its next step.
#pragma once

#include "base/cancel_flag.hpp"
#include "llm/lib/client.hpp"

namespace dz::py {

class SignalPollingClient final : public llm::LlmClient {
 public:
  // `stop` is the flag of the entry's interruption scope, which a kept
  // exception trips.
  SignalPollingClient(llm::SharedLlmClient inner, CancelFlag stop) : inner_(std::move(inner)), stop_(std::move(stop)) {}

  // A stopped run makes no further call: the failure is the run's stop.
  // Requires: interpreter lock not held by this thread.
  Result<llm::CompletionResponse, llm::LlmClientError> complete(const llm::CompletionRequest& request) const override;
  std::string_view model_id() const override { return inner_->model_id(); }
  llm::LlmClientIdentity identity() const override { return inner_->identity(); }
  bool supports_structured_output() const override { return inner_->supports_structured_output(); }
  uint64_t count_tokens(std::span<const llm::CompletionMessage> messages) const override {
    return inner_->count_tokens(messages);
  }

 private:
  // Runs the pending signal handlers; true when the run is to stop.
  // Requires: interpreter lock not held by this thread.
  bool stopped() const;

  llm::SharedLlmClient inner_;
  CancelFlag stop_;
};

}  // namespace dz::py
