#include "ai/agent/plan_reading.hpp"

#include "json/json_number.hpp"
#include "json/json_reader.hpp"

namespace dz::ai {
namespace {

using json::JsonValue;

// A string holding JSON text stands for that value; text that does not parse
// stays the string.
JsonValue unwrapped(const JsonValue& value) {
  if (value.is_string()) {
    if (auto parsed = json::json_from_str(value.as_string())) return std::move(parsed).value();
  }
  return value;
}

// The array under `key` of an object, directly or as JSON text in a string.
std::optional<json::JsonArray> list_under(const JsonValue& container, std::string_view key) {
  if (!container.is_object()) return std::nullopt;
  const JsonValue* value = container.as_object().find(key);
  if (!value) return std::nullopt;
  JsonValue list = unwrapped(*value);
  if (!list.is_array()) return std::nullopt;
  return std::move(list.as_array());
}

std::vector<std::string> text_list_under(const JsonValue& container, std::string_view key) {
  std::vector<std::string> out;
  if (auto list = list_under(container, key)) {
    for (const JsonValue& item : *list) {
      if (item.is_string()) out.push_back(item.as_string());
    }
  }
  return out;
}

}  // namespace

llm::ToolSpec submit_plan_tool_spec() {
  static const JsonValue schema =
      json::json_from_str(
          R"({"properties":{"goal":{"properties":{"acceptance_criteria":{"items":{"type":"string"},"type":"array"},)"
          R"("constraints":{"items":{"type":"string"},"type":"array"},"prompt":{"type":"string"}},"type":"object"},)"
          R"("tasks":{"items":{"properties":{"deps":{"items":{"type":"integer"},"type":"array"},)"
          R"("description":{"type":"string"}},"type":"object"},"type":"array"}},"required":["goal","tasks"],)"
          R"("type":"object"})")
          .value();
  return llm::ToolSpec{"submit_plan", "Submit the goal and the ordered subtasks.", schema};
}

std::optional<SubmittedPlan> read_submitted_plan(const JsonValue& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const JsonValue* goal_value = arguments.as_object().find("goal");
  if (!goal_value) return std::nullopt;
  SubmittedPlan plan;
  JsonValue goal = unwrapped(*goal_value);
  if (goal.is_object()) {
    const JsonValue* prompt = goal.as_object().find("prompt");
    if (prompt && prompt->is_string()) plan.prompt = prompt->as_string();
    plan.acceptance_criteria = text_list_under(goal, "acceptance_criteria");
    plan.constraints = text_list_under(goal, "constraints");
  }
  std::optional<json::JsonArray> tasks = list_under(arguments, "tasks");
  if (!tasks) return plan;
  for (const JsonValue& entry : *tasks) {
    if (!entry.is_object()) continue;
    const JsonValue* description = entry.as_object().find("description");
    if (!description || !description->is_string()) continue;
    PlanTask task{description->as_string(), {}};
    if (auto deps = list_under(entry, "deps")) {
      for (const JsonValue& dep : *deps) {
        if (!dep.is_number()) continue;
        if (auto index = json::read_u64_text(dep.number_text())) task.deps.push_back(*index);
      }
    }
    plan.tasks.push_back(std::move(task));
  }
  return plan;
}

std::vector<size_t> earlier_dependencies(const PlanTask& task, size_t index) {
  std::vector<size_t> out;
  for (uint64_t dep : task.deps) {
    if (dep < index) out.push_back(static_cast<size_t>(dep));
  }
  return out;
}

}  // namespace dz::ai
