// The interface of every tool an agent can call: it describes itself to the
// model (a ToolSpec), declares what it may touch (ToolPermissions) and runs
// one call from the model's JSON arguments to an output text. A tool is
// immutable once built, so one tool may serve concurrent calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/tools/tool_error.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"
#include "llm/lib/completion.hpp"

namespace dz::ai {

struct NetworkPermission {
  std::vector<std::string> allow_domains;
  bool operator==(const NetworkPermission&) const = default;
};

// Directory trees the tool may read and may write.
struct FilesystemPermission {
  std::vector<std::string> read;
  std::vector<std::string> write;
  bool operator==(const FilesystemPermission&) const = default;
};

struct ExecPermission {
  std::vector<std::string> programs;
  std::string working_dir;
  uint64_t timeout_ms = 0;
  bool operator==(const ExecPermission&) const = default;
};

// A declaration only: each tool enforces its own limits. The run loop treats
// a tool with a write root or an exec part as one that changes the world.
struct ToolPermissions {
  std::optional<NetworkPermission> network;
  std::optional<FilesystemPermission> filesystem;
  std::optional<ExecPermission> exec;
  bool operator==(const ToolPermissions&) const = default;
};

using ToolOutput = Result<std::string, ToolError>;

class AgentTool {
 public:
  virtual ~AgentTool() = default;
  virtual llm::ToolSpec spec() const = 0;
  virtual ToolPermissions permissions() const = 0;
  // The output text, or why the call failed. Argument problems are reported
  // before any work, in the order the tool reads its members.
  virtual ToolOutput call(const json::JsonValue& arguments) const = 0;
};

}  // namespace dz::ai
