// The MCP server over standard input and output: one JSON text per line in
// each direction. Three threads: the caller reads and admits frames, a
// worker runs requests one at a time, a writer is the only one to write.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "mcp/server/server_context.hpp"

namespace dz::mcp {

struct StdioServerOptions {
  uint64_t frame_limit = 10485760;
  uint32_t tool_rate_limit = 120;  // tools/call per minute
  bool allow_protected_memory_erasure = false;
};

// Why serving ended badly. An I/O failure of the transport is reported
// after "serve: "; requests the server admitted but could not answer are a
// message of their own.
struct StdioError {
  enum class Kind : uint8_t { Io, Dropped };
  Kind kind;
  std::string text;
};

// Serves until input ends (every admitted request is answered first) or
// output fails. `in_fd` and `out_fd` are the descriptors to read and write
// (standard input and output for the command). A line longer than the frame
// limit is skipped and answered -32600; serving goes on. `stop_fd`, unless
// -1, is watched while the server waits for input: once it is readable,
// input counts as ended (the command's Ctrl-C).
// Requires: the Python interpreter lock is not held (no server thread ever
// calls Python).
Result<void, StdioError> serve_stdio(const ServerContext& context, const StdioServerOptions& options, int in_fd,
                                     int out_fd, int stop_fd = -1);

}  // namespace dz::mcp
