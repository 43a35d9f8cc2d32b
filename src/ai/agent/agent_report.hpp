// What an agent run returns when it ends without an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai/agent/termination.hpp"

namespace dz::ai {

struct AgentReport {
  std::optional<int64_t> goal_id;
  std::optional<std::string> final_answer;  // the goal's last "answer" evidence
  uint32_t tasks_done = 0;                  // done tasks of the region, earlier runs' included
  Termination terminated_by;
  bool chain_valid = false;

  bool operator==(const AgentReport&) const = default;
};

}  // namespace dz::ai
