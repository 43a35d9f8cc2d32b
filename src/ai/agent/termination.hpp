// Why an agent run or a discovery search ended: a kind and a one-byte detail
// (the budget cap, or which usage figure went missing).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ai/budget/budget_error.hpp"

namespace dz::ai {

enum class TerminationKind : uint8_t {
  Success = 0,
  Incomplete = 1,
  DriftExceeded = 2,
  BudgetExceeded = 3,
  UsageUnavailable = 4,
  InvalidCostLimit = 5,
};

struct Termination {
  TerminationKind kind = TerminationKind::Incomplete;
  uint8_t detail = 0;  // BudgetCap code, or UsageFigure code

  static Termination of(TerminationKind kind) { return {kind, 0}; }
  static Termination from_budget(const BudgetError& error);

  // "success", "incomplete", "drift_exceeded", "budget_exceeded",
  // "token_usage_unavailable" / "cost_usage_unavailable", "invalid_cost_limit".
  std::string_view name() const;
  // The cap's report name when the budget was exceeded.
  std::optional<std::string_view> budget_exceeded() const;

  bool operator==(const Termination&) const = default;
};

}  // namespace dz::ai
