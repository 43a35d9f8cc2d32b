// An agent's tools keyed by name. Names list in the order tools were first
// registered; a table is read-only while agents use it, so concurrent runs
// may dispatch through it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/agent_tool.hpp"

namespace dz::ai {

class ToolTable {
 public:
  // Files the tool under its spec's name; a tool already under that name is
  // replaced (keeping its place in the listing) and dropped.
  void register_tool(std::unique_ptr<AgentTool> tool);

  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string> names() const;
  std::vector<llm::ToolSpec> specs() const;  // in the order of names()
  std::optional<ToolPermissions> permissions_of(std::string_view name) const;
  const AgentTool* find(std::string_view name) const;

  // UnknownTool carrying the call's name when no tool has it.
  ToolOutput call(const llm::ToolCall& call) const;

 private:
  struct Entry {
    std::string name;
    std::unique_ptr<AgentTool> tool;
  };
  std::vector<Entry> entries_;
};

}  // namespace dz::ai
