// What one run has used so far, held against its AgentBudget. Tokens and cost
// can become unknown (a call without usage, a failed call): a flag that has
// gone false stays false for the rest of the run, so a run that cannot count
// can never pass a cap it might have crossed.
#pragma once

#include <chrono>
#include <cstdint>

#include "ai/agent/recorded_call.hpp"

namespace dz::ai {

using RunClock = std::chrono::steady_clock;

struct RunUsage {
  bool tokens_known = true;
  uint64_t tokens = 0;
  bool cost_known = true;
  double cost_usd = 0.0;
  uint64_t wall_secs = 0;
  uint32_t steps = 0;
  uint32_t proposals = 0;
  uint32_t checker_calls = 0;

  bool operator==(const RunUsage&) const = default;
};

// Finite and not negative; negative zero passes.
bool cost_is_valid(double cost_usd);

// wall_secs ← whole seconds from `start` to `now` (fractions dropped), 0 when
// `now` is earlier than `start`.
void refresh_wall(RunUsage& usage, RunClock::time_point start, RunClock::time_point now);
inline void refresh_wall(RunUsage& usage, RunClock::time_point start) { refresh_wall(usage, start, RunClock::now()); }

// Counts one recorded call. Calls must be accounted in the order they were made.
void account(RunUsage& usage, const RecordedCall& call);

}  // namespace dz::ai
