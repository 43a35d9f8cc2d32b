// The built-in proposal operator: one LLM request per propose or repair call,
// made through the channel the search hands it, the answer's candidates
// returned as they came (the search scores, limits and stores them).
#pragma once

#include "ai/propose/proposal_operator.hpp"
#include "ai/propose/proposer_requests.hpp"

namespace dz::ai {

class LlmProposer final : public ProposalOperator {
 public:
  explicit LlmProposer(ProposerSettings settings) : settings_(std::move(settings)) {}

  Result<std::vector<ProposalCandidate>, ProposalError> propose(const ProposalContext& context,
                                                                CompletionChannel channel) const override;
  Result<std::vector<ProposalCandidate>, ProposalError> repair(const ProposalContext& context,
                                                               const RejectedCandidate& rejected,
                                                               CompletionChannel channel) const override;

  const ProposerSettings& settings() const { return settings_; }

 private:
  ProposerSettings settings_;
};

}  // namespace dz::ai
