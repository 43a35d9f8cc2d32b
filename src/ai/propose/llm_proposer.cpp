#include "ai/propose/llm_proposer.hpp"

#include "ai/agent/discovery.hpp"

namespace dz::ai {

Result<std::vector<ProposalCandidate>, ProposalError> LlmProposer::propose(const ProposalContext& context,
                                                                           CompletionChannel channel) const {
  auto response = channel.call(proposal_request(settings_, context.system, context.goal.goal.prompt, context.elites));
  if (!response) return fail(std::move(response).error());
  return extract_proposed_candidates(*response);
}

Result<std::vector<ProposalCandidate>, ProposalError> LlmProposer::repair(const ProposalContext& context,
                                                                          const RejectedCandidate& rejected,
                                                                          CompletionChannel channel) const {
  auto response = channel.call(repair_request(settings_, context.system, context.goal.goal.prompt, rejected));
  if (!response) return fail(std::move(response).error());
  return extract_proposed_candidates(*response);
}

}  // namespace dz::ai
