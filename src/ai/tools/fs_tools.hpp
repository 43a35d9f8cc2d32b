// The filesystem tools: list one directory level, read a text file, write a
// text file, each confined to its allowed roots (absolute canonical paths,
// see canonical_roots).
#pragma once

#include <string>
#include <vector>

#include "ai/tools/agent_tool.hpp"

namespace dz::ai {

// Files above this size are refused before they are read.
inline constexpr uint64_t kFileReadCap = 1048576;

class ListDirTool final : public AgentTool {
 public:
  explicit ListDirTool(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  ToolOutput call(const json::JsonValue& arguments) const override;

 private:
  std::vector<std::string> roots_;
};

class FileReadTool final : public AgentTool {
 public:
  explicit FileReadTool(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  ToolOutput call(const json::JsonValue& arguments) const override;

 private:
  std::vector<std::string> roots_;
};

// Writes go to a temporary file beside the target that is synced and then
// renamed over it, so a failed write leaves the old contents whole.
class FileWriteTool final : public AgentTool {
 public:
  explicit FileWriteTool(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  ToolOutput call(const json::JsonValue& arguments) const override;

 private:
  std::vector<std::string> roots_;
};

}  // namespace dz::ai
