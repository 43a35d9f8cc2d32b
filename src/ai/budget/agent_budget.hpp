// The hard caps that end an agent run or a discovery search. A cap is reached
// when its counted figure is at or above it. Read, never changed, by the runs.
#pragma once

#include <cstdint>
#include <optional>

namespace dz::ai {

struct AgentBudget {
  uint32_t max_steps = 50;       // run-loop steps taken
  uint64_t max_tokens = 1'000'000;  // input plus output tokens of all calls
  uint64_t max_wall_secs = 600;  // whole seconds on a monotonic clock
  // Absent: cost uncapped. A present value must be finite and not negative,
  // else every run ends at its first check (a NaN would otherwise compare as
  // never reached).
  std::optional<double> max_cost_usd;
  uint32_t max_proposals = 100'000;      // proposal calls of a discovery search
  uint32_t max_checker_calls = 1'000'000;  // verifier score calls of a discovery search

  bool operator==(const AgentBudget&) const = default;
};

}  // namespace dz::ai
