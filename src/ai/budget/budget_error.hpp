// Why a budget check failed: a cap reached, a figure that can no longer be
// counted, or a cost cap that cannot be compared with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dz::ai {

// The order is the cap's code in reports.
enum class BudgetCap : uint8_t { Steps = 0, Tokens = 1, Wall = 2, Cost = 3, Proposals = 4, CheckerCalls = 5 };

// "Steps", "Tokens", ...: the name in error texts.
std::string_view budget_cap_display_name(BudgetCap cap);
// "steps", "tokens", "wall", "cost", "proposals", "checker_calls": the name
// reports carry.
std::string_view budget_cap_report_name(BudgetCap cap);

enum class UsageFigure : uint8_t { Tokens = 0, Cost = 1 };

struct BudgetError {
  enum class Kind : uint8_t { Exceeded, UsageUnavailable, InvalidCostLimit };
  Kind kind = Kind::Exceeded;
  BudgetCap cap = BudgetCap::Steps;           // Exceeded only
  UsageFigure figure = UsageFigure::Tokens;  // UsageUnavailable only

  static BudgetError exceeded(BudgetCap cap) { return {Kind::Exceeded, cap, UsageFigure::Tokens}; }
  static BudgetError usage_unavailable(UsageFigure figure) { return {Kind::UsageUnavailable, BudgetCap::Steps, figure}; }
  static BudgetError invalid_cost_limit() { return {Kind::InvalidCostLimit, BudgetCap::Steps, UsageFigure::Tokens}; }

  std::string display() const;
  // "budget_exceeded", "token_usage_unavailable", "cost_usage_unavailable" or
  // "invalid_cost_limit": how a run ended by this error reports it.
  std::string_view termination_name() const;

  bool operator==(const BudgetError&) const = default;
};

}  // namespace dz::ai
