// The built-in tool through which the model asks for a new plan; the run loop
// notices the call by its name, the tool itself only answers.
#pragma once

#include <memory>

#include "ai/tools/agent_tool.hpp"

namespace dz::ai {

class RequestReplanTool final : public AgentTool {
 public:
  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override { return {}; }
  // {"replan":true}, whatever the arguments.
  ToolOutput call(const json::JsonValue& arguments) const override;
};

}  // namespace dz::ai
