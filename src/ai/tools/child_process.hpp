// Running one program to its end or its time limit and capturing its output,
// for the command tool. The child leads a process group of its own, so a
// time-out or the end of collection kills everything it started; it gets
// /dev/null as input, two pipes as output, the default signal dispositions
// and an empty signal mask (whatever the host process ignores or blocks, as
// Python does with SIGPIPE), and no descriptor above 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace dz::ai {

struct ChildRequest {
  std::string program;  // found through PATH
  std::vector<std::string> args;
  std::string working_dir;
  std::vector<std::string> env;  // NAME=value entries
  uint64_t timeout_ms = 0;
  size_t output_cap = 0;  // bytes kept per stream; the rest is drained
};

struct StreamCapture {
  std::string bytes;
  bool truncated = false;
};

struct ChildOutcome {
  std::optional<int> exit_code;  // absent when a signal ended the child
  bool timed_out = false;
  StreamCapture out;
  StreamCapture err;
};

struct ChildError {
  enum Kind : uint8_t { Spawn, Wait } kind;
  std::string text;  // for Spawn: why the program did not start
};

// Returns once the child is reaped, its group killed and both readers
// joined. A stream still open 2 seconds after the child's end (held by a
// process the child started) is cut there.
Result<ChildOutcome, ChildError> run_child(const ChildRequest& request);

// The host's environment minus the variables a child must not see.
std::vector<std::string> scrubbed_environment();
// Whether a variable of this name is withheld from children: secret-looking
// names (compared upper-cased) and CARGO_TARGET_DIR.
bool is_withheld_env_name(std::string_view name);

}  // namespace dz::ai
