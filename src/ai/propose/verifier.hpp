// The external checker: judges the agent loop's tool use and goal acceptance,
// scores and cross-checks discovery candidates, and, when it carries a
// checker identity, is the authority under whose name verified artifacts are
// minted. Shared between runs, so every operation must be callable from
// several threads at once; within one run the calls come one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "llm/lib/completion.hpp"

namespace dz::ai {

struct Goal;

// The order is the code; the names are what Python verifiers see.
enum class CheckKind : uint8_t { Constraint = 0, Acceptance = 1, Rank = 2 };

// "constraint", "acceptance", "rank".
std::string_view check_kind_name(CheckKind kind);

struct EvidenceItem {
  std::string kind;
  std::string text;
  bool operator==(const EvidenceItem&) const = default;
};

// What the verifier is asked about; borrows the goal and tool calls for the
// duration of one call.
struct CheckRequest {
  const Goal& goal;
  std::span<const llm::ToolCall> tool_calls;  // empty when the step dispatched none
  std::vector<EvidenceItem> evidence;
  CheckKind kind = CheckKind::Constraint;
};

struct Verdict {
  std::string reason;  // may be empty
  bool satisfied = false;
  bool operator==(const Verdict&) const = default;
};

struct ScoreVerdict {
  std::string reason;  // may be empty
  std::string cell;    // candidates of one cell compete for one archive slot
  double score = 0.0;
  bool satisfied = false;
  bool terminal = false;  // minting this artifact ends the search with success
};

struct CheckerIdentity {
  std::string checker_id;
  std::string checker_version;
  bool operator==(const CheckerIdentity&) const = default;
};

struct VerifierError {
  std::string message;
  // "verifier failed: {}".
  std::string display() const;
  bool operator==(const VerifierError&) const = default;
};

class Verifier {
 public:
  virtual ~Verifier() = default;

  virtual Result<Verdict, VerifierError> verify(const CheckRequest& request) const = 0;
  virtual Result<ScoreVerdict, VerifierError> score(const CheckRequest& request) const = 0;
  // Present only for a deterministic, attested checker.
  virtual std::optional<CheckerIdentity> checker_identity() const = 0;
  // True when the request passes.
  virtual Result<bool, VerifierError> cross_check(const CheckRequest& request) const = 0;
  // One verdict per request, in order. This form asks cross_check once per
  // request and stops at the first error.
  virtual Result<std::vector<bool>, VerifierError> cross_check_batch(std::span<const CheckRequest> requests) const;
};

using SharedVerifier = std::shared_ptr<const Verifier>;

}  // namespace dz::ai
