#include "ai/agent/termination.hpp"

namespace dz::ai {

Termination Termination::from_budget(const BudgetError& error) {
  switch (error.kind) {
    case BudgetError::Kind::Exceeded:
      return {TerminationKind::BudgetExceeded, static_cast<uint8_t>(error.cap)};
    case BudgetError::Kind::UsageUnavailable:
      return {TerminationKind::UsageUnavailable, static_cast<uint8_t>(error.figure)};
    case BudgetError::Kind::InvalidCostLimit:
      return of(TerminationKind::InvalidCostLimit);
  }
  return of(TerminationKind::Incomplete);
}

std::string_view Termination::name() const {
  switch (kind) {
    case TerminationKind::Success: return "success";
    case TerminationKind::Incomplete: return "incomplete";
    case TerminationKind::DriftExceeded: return "drift_exceeded";
    case TerminationKind::BudgetExceeded: return "budget_exceeded";
    case TerminationKind::UsageUnavailable: return detail == 0 ? "token_usage_unavailable" : "cost_usage_unavailable";
    case TerminationKind::InvalidCostLimit: return "invalid_cost_limit";
  }
  return "incomplete";
}

std::optional<std::string_view> Termination::budget_exceeded() const {
  if (kind != TerminationKind::BudgetExceeded || detail > static_cast<uint8_t>(BudgetCap::CheckerCalls)) {
    return std::nullopt;
  }
  return budget_cap_report_name(static_cast<BudgetCap>(detail));
}

}  // namespace dz::ai
