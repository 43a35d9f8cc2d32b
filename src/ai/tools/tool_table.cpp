#include "ai/tools/tool_table.hpp"

namespace dz::ai {

void ToolTable::register_tool(std::unique_ptr<AgentTool> tool) {
  std::string name = tool->spec().name;
  for (Entry& e : entries_) {
    if (e.name == name) {
      e.tool = std::move(tool);
      return;
    }
  }
  entries_.push_back({std::move(name), std::move(tool)});
}

const AgentTool* ToolTable::find(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.name == name) return e.tool.get();
  }
  return nullptr;
}

std::vector<std::string> ToolTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.name);
  return out;
}

std::vector<llm::ToolSpec> ToolTable::specs() const {
  std::vector<llm::ToolSpec> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.tool->spec());
  return out;
}

std::optional<ToolPermissions> ToolTable::permissions_of(std::string_view name) const {
  const AgentTool* tool = find(name);
  if (tool == nullptr) return std::nullopt;
  return tool->permissions();
}

ToolOutput ToolTable::call(const llm::ToolCall& call) const {
  const AgentTool* tool = find(call.name);
  if (tool == nullptr) return fail(ToolError::unknown_tool(call.name));
  return tool->call(call.arguments);
}

}  // namespace dz::ai
