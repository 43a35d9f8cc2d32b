// The command tool: runs one allowlisted program with an argument vector, no
// shell, from a fixed directory, under a time limit, and returns its exit
// code and captured output. Not a sandbox: the program has the agent
// process's rights.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/agent_tool.hpp"

namespace dz::ai {

inline constexpr size_t kCommandOutputCap = 1048576;

// True when the name is refused as a program name: empty, a path, "..",
// white space or control characters, or a script-wrapper extension.
bool is_path_like_program(std::string_view name);
// The text as one JSON array of strings (white space around allowed).
std::optional<std::vector<std::string>> parse_args_json_array(std::string_view text);

class RunCommandTool final : public AgentTool {
 public:
  // Checks and canonicalises like the registry's builder: every program a
  // bare basename ("allowed program {} must be a bare basename"), repeats
  // dropped, the directory resolvable ("working dir {} is not resolvable").
  static Result<std::unique_ptr<RunCommandTool>, ToolError> build(const std::vector<std::string>& programs,
                                                                  const std::string& working_dir,
                                                                  uint64_t timeout_ms);

  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  ToolOutput call(const json::JsonValue& arguments) const override;

 private:
  RunCommandTool(std::vector<std::string> programs, std::string working_dir, uint64_t timeout_ms)
      : programs_(std::move(programs)), working_dir_(std::move(working_dir)), timeout_ms_(timeout_ms) {}

  std::vector<std::string> programs_;
  std::string working_dir_;  // canonical
  uint64_t timeout_ms_;
};

}  // namespace dz::ai
