// The deterministic part of the constraint check: a goal's constraint texts
// read for a read-only phrase and for an allow-list of tool names. Act refuses
// a breaking call before it runs, and Observe's check fails on one, so a
// read-only goal never writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_table.hpp"

namespace dz::ai {

struct ConstraintRules {
  bool read_only = false;
  // Present when a constraint asks to use only some tools: the registered
  // names it mentions (possibly none).
  std::optional<std::vector<std::string>> allowed;
};

ConstraintRules constraint_rules(const std::vector<std::string>& constraints, const ToolTable& tools);

// A write root or an exec part: the tool can change the world.
bool changes_world(const ToolPermissions& permissions);

// Whether a call of this name keeps to the allow-list and read-only rules
// (registration is not looked at).
bool keeps_rules(const ConstraintRules& rules, std::string_view name, const ToolTable& tools);

inline constexpr std::string_view kRefusedByConstraints = "call refused by the goal's constraints";

}  // namespace dz::ai
