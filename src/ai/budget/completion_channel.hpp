// The completion callable a discovery search hands to its proposal operator
// for one propose or repair call: every LLM call the operator makes through it
// is checked against the budget on the channel's own copy of the run's usage,
// and recorded into a buffer that the search drains (and persists, which
// accounts the calls on the run's real usage) once the operator returns.
#pragma once

#include <memory>
#include <vector>

#include "ai/agent/recorded_call.hpp"
#include "ai/budget/agent_budget.hpp"
#include "ai/budget/run_usage.hpp"
#include "ai/propose/proposal_error.hpp"
#include "base/result.hpp"
#include "llm/lib/client.hpp"

namespace dz::ai {

// Single-threaded: appended to by the channel during the operator call, taken
// by the search after the call has returned.
using CallBuffer = std::vector<RecordedCall>;

class CompletionChannel {
 public:
  // Copies the run's usage and budget as they are now.
  CompletionChannel(const RunUsage& usage, const AgentBudget& budget, RunClock::time_point start,
                    llm::SharedLlmClient client, std::shared_ptr<CallBuffer> buffer);

  // One budgeted, recorded call. A budget refusal before the call reaches no
  // client; one after the call withholds the response but keeps its record.
  Result<llm::CompletionResponse, ProposalError> call(const llm::CompletionRequest& request);

  const RunUsage& usage() const { return usage_; }

 private:
  RunUsage usage_;
  AgentBudget budget_;
  RunClock::time_point start_;
  llm::SharedLlmClient client_;
  std::shared_ptr<CallBuffer> buffer_;
};

}  // namespace dz::ai
