#include "ai/budget/budget_error.hpp"

#include <array>

#include <fmt/format.h>

namespace dz::ai {
namespace {

constexpr std::array<std::string_view, 6> kDisplayNames = {"Steps", "Tokens", "Wall", "Cost", "Proposals",
                                                           "CheckerCalls"};
constexpr std::array<std::string_view, 6> kReportNames = {"steps", "tokens", "wall", "cost", "proposals",
                                                          "checker_calls"};

}  // namespace

std::string_view budget_cap_display_name(BudgetCap cap) { return kDisplayNames[static_cast<size_t>(cap)]; }
std::string_view budget_cap_report_name(BudgetCap cap) { return kReportNames[static_cast<size_t>(cap)]; }

std::string BudgetError::display() const {
  switch (kind) {
    case Kind::Exceeded:
      return fmt::format("budget exceeded: {}", budget_cap_display_name(cap));
    case Kind::UsageUnavailable:
      return figure == UsageFigure::Tokens ? "token usage is unavailable; the token budget cannot be checked"
                                           : "cost is unavailable; the cost budget cannot be checked";
    case Kind::InvalidCostLimit:
      return "max_cost_usd must be finite and nonnegative";
  }
  return {};
}

std::string_view BudgetError::termination_name() const {
  switch (kind) {
    case Kind::Exceeded:
      return "budget_exceeded";
    case Kind::UsageUnavailable:
      return figure == UsageFigure::Tokens ? "token_usage_unavailable" : "cost_usage_unavailable";
    case Kind::InvalidCostLimit:
      return "invalid_cost_limit";
  }
  return {};
}

}  // namespace dz::ai
