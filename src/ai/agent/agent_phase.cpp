#include "ai/agent/agent_phase.hpp"

#include <fmt/format.h>

namespace dz::ai {

std::string ReplanReason::debug() const {
  switch (kind) {
    case Kind::TaskFailed: return fmt::format("TaskFailed({})", task);
    case Kind::CoInstViolation: return fmt::format("CoInstViolation({})", task);
    case Kind::ExplicitReplan: return "ExplicitReplan";
    case Kind::BudgetPressure: return "BudgetPressure";
  }
  return "ExplicitReplan";
}

}  // namespace dz::ai
