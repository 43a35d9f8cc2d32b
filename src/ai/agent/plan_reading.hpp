// The planner's submit_plan tool and the tolerant reading of what the model
// submits through it: models send goals and task lists as JSON text inside
// strings, skip fields and give odd indices, and every such deviation is
// absorbed rather than failing the run; only a plan without "goal" is an
// error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "llm/lib/completion.hpp"

namespace dz::ai {

llm::ToolSpec submit_plan_tool_spec();

// One usable entry of the submitted task list.
struct PlanTask {
  std::string description;
  std::vector<uint64_t> deps;  // indices among the usable entries, as given
  bool operator==(const PlanTask&) const = default;
};

struct SubmittedPlan {
  std::string prompt;
  std::vector<std::string> acceptance_criteria;
  std::vector<std::string> constraints;
  std::vector<PlanTask> tasks;  // empty: no usable plan
  bool operator==(const SubmittedPlan&) const = default;
};

// Nothing when the arguments are not an object holding "goal".
std::optional<SubmittedPlan> read_submitted_plan(const json::JsonValue& arguments);

// The dependencies of usable entry `index` that point at earlier entries, in
// the order given (repeats kept): later entries do not exist yet when it is
// stored.
std::vector<size_t> earlier_dependencies(const PlanTask& task, size_t index);

}  // namespace dz::ai
