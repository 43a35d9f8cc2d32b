// The inventor of a discovery search: proposes candidate artifacts and repairs
// rejected ones. It reaches an LLM only through the completion channel each
// call is handed, so every call is budgeted and recorded; it must not keep the
// channel past the call. Shared between runs like a verifier.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/budget/completion_channel.hpp"
#include "ai/propose/proposal_error.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"

namespace dz::ai {

struct DiscoveryGoal;

// A best-scored artifact of the region shown to the operator.
struct Elite {
  json::JsonValue artifact;  // the atom's text as JSON; null when it is not JSON
  int64_t atom_id = 0;
  double score = 0.0;
};

// Borrowed for one call.
struct ProposalContext {
  const DiscoveryGoal& goal;
  std::span<const Elite> elites;  // best first
  std::string_view system;        // the resolved "proposer" prompt text
};

struct ProposalCandidate {
  std::string origin;  // "proposed", "python-proposed"
  json::JsonValue artifact;
  bool operator==(const ProposalCandidate&) const = default;
};

struct RejectedCandidate {
  std::string reason;  // the verifier's reason from the score
  json::JsonValue artifact;
};

class ProposalOperator {
 public:
  virtual ~ProposalOperator() = default;

  // Candidates in the order they should be scored; an empty list is a barren
  // round.
  virtual Result<std::vector<ProposalCandidate>, ProposalError> propose(const ProposalContext& context,
                                                                        CompletionChannel channel) const = 0;
  // Repaired candidates; an empty list means no repair.
  virtual Result<std::vector<ProposalCandidate>, ProposalError> repair(const ProposalContext& context,
                                                                       const RejectedCandidate& rejected,
                                                                       CompletionChannel channel) const = 0;
};

using SharedProposalOperator = std::shared_ptr<const ProposalOperator>;

}  // namespace dz::ai
