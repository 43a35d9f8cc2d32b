#include "ai/propose/verifier.hpp"

#include <fmt/format.h>

namespace dz::ai {

std::string_view check_kind_name(CheckKind kind) {
  switch (kind) {
    case CheckKind::Constraint: return "constraint";
    case CheckKind::Acceptance: return "acceptance";
    case CheckKind::Rank: return "rank";
  }
  return "constraint";
}

std::string VerifierError::display() const { return fmt::format("verifier failed: {}", message); }

Result<std::vector<bool>, VerifierError> Verifier::cross_check_batch(std::span<const CheckRequest> requests) const {
  std::vector<bool> verdicts;
  verdicts.reserve(requests.size());
  for (const CheckRequest& request : requests) {
    verdicts.push_back(DZ_TRY(cross_check(request)));
  }
  return verdicts;
}

}  // namespace dz::ai
