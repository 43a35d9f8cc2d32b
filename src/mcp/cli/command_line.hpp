// The command line of `dadidoror-ivi`: the arguments after the program
// name, each compared whole and case-sensitively; an option that takes a
// value takes the next argument as it is, even one starting with "--".
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"

namespace dz::mcp {

struct McpCliConfig {
  std::string db;
  std::string region = "default";
  std::string embedder;  // trimmed of white space
  uint32_t tool_rate_limit = 120;
  bool region_mode_encrypted = true;
  bool allow_protected_memory_erasure = false;
};

// The config, or the message of the first offending argument.
Result<McpCliConfig, std::string> parse_mcp_command_line(std::span<const std::string> argv);

}  // namespace dz::mcp
