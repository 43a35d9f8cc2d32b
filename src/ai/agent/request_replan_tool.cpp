#include "ai/agent/request_replan_tool.hpp"

#include "json/json_reader.hpp"

namespace dz::ai {

llm::ToolSpec RequestReplanTool::spec() const {
  return llm::ToolSpec{"request_replan", "Ask the planner to revise the current plan.",
                       json::json_from_str(R"({"type":"object"})").value()};
}

ToolOutput RequestReplanTool::call(const json::JsonValue&) const { return std::string(R"({"replan":true})"); }

}  // namespace dz::ai
