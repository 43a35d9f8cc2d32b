#include "ai/budget/completion_channel.hpp"

#include "ai/budget/budget_check.hpp"

namespace dz::ai {

CompletionChannel::CompletionChannel(const RunUsage& usage, const AgentBudget& budget, RunClock::time_point start,
                                     llm::SharedLlmClient client, std::shared_ptr<CallBuffer> buffer)
    : usage_(usage), budget_(budget), start_(start), client_(std::move(client)), buffer_(std::move(buffer)) {}

Result<llm::CompletionResponse, ProposalError> CompletionChannel::call(const llm::CompletionRequest& request) {
  refresh_wall(usage_, start_);
  if (auto checked = check_call(budget_, usage_); !checked) {
    return fail(ProposalError::failed(checked.error().display()));
  }
  std::string model_id(client_->model_id());
  llm::LlmClientIdentity identity = client_->identity();
  Result<llm::CompletionResponse, llm::LlmClientError> outcome = client_->complete(request);
  RecordedCall record = RecordedCall::make(request, std::move(model_id), std::move(identity), outcome);
  account(usage_, record);
  buffer_->push_back(std::move(record));
  refresh_wall(usage_, start_);
  if (auto checked = check_call(budget_, usage_); !checked) {
    return fail(ProposalError::failed(checked.error().display()));
  }
  if (!outcome) return fail(ProposalError::from_llm(std::move(outcome).error()));
  return std::move(outcome).value();
}

}  // namespace dz::ai
