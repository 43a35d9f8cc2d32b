#include "python/signal_polling_client.hpp"

#include "ai/agent/agent_runtime.hpp"
#include "python/held_interruption.hpp"
#include "python/python_callback.hpp"

namespace dz::py {

Result<llm::CompletionResponse, llm::LlmClientError> SignalPollingClient::complete(
    const llm::CompletionRequest& request) const {
  if (stopped()) return fail(llm::LlmClientError::backend(std::string(ai::kRunStopped)));
  auto outcome = inner_->complete(request);
  // The call's answer stands (its trace is kept); the run stops after the
  // step that asked for it.
  (void)stopped();
  return outcome;
}

bool SignalPollingClient::stopped() const {
  if (stop_.is_cancelled()) return true;
  LockHold hold;
  run_signal_handlers();
  return stop_.is_cancelled();
}

}  // namespace dz::py
