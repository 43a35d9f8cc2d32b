// The error of an agent tool call. A call never ends the agent: the run loop
// shows the error's display text to the model as evidence.
#pragma once

#include <cstdint>
#include <string>

namespace dz::ai {

enum class ToolErrorKind : uint8_t {
  UnknownTool,   // only from the table's dispatch
  BadArguments,  // the call's arguments are unusable
  Failed,        // valid arguments met a refusal or a failure of the work
};

struct ToolError {
  ToolErrorKind kind;
  std::string tool;
  std::string message;  // empty for UnknownTool

  static ToolError unknown_tool(std::string tool) { return {ToolErrorKind::UnknownTool, std::move(tool), {}}; }
  static ToolError bad_arguments(std::string tool, std::string message) {
    return {ToolErrorKind::BadArguments, std::move(tool), std::move(message)};
  }
  static ToolError failed(std::string tool, std::string message) {
    return {ToolErrorKind::Failed, std::move(tool), std::move(message)};
  }

  // "unknown tool: {tool}", "bad arguments for {tool}: {message}" or
  // "tool {tool} failed: {message}".
  std::string display() const;

  bool operator==(const ToolError&) const = default;
};

// An operating-system error as the tools show it: the system's description
// followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace dz::ai
