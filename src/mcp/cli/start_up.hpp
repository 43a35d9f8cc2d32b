// From a parsed command line to a running server: the passphrase, the
// database (opened, or created when the path does not exist), the embedder
// check, the served region and the two start-up lines on standard error.
#pragma once

#include <optional>
#include <string>

#include "base/secure.hpp"
#include "mcp/cli/command_line.hpp"

namespace dz::mcp {

// Serves until the client closes input or Ctrl-C (SIGINT, which never
// reaches the host's own handler meanwhile). Nothing on success; else the
// message that the command prints after "dadidoror-ivi: ". `passphrase` is
// what VANTREL_KEY held (nothing when absent or not UTF-8); it is wiped
// once the database is open.
// Requires: the Python interpreter lock is not held.
std::optional<std::string> mcp_cli_main(const McpCliConfig& config, std::optional<SecretBuffer> passphrase,
                                        int in_fd, int out_fd);

}  // namespace dz::mcp
