// The database passphrase comes from VANTREL_KEY. The server takes it out
// of the process environment before it serves, so that it reaches neither
// child processes nor /proc/<pid>/environ, and keeps only a copy that is
// wiped after the database is open.
#pragma once

#include <optional>

#include "base/secure.hpp"

namespace dz::mcp {

// The passphrase bytes, or nothing when the variable is absent or not valid
// UTF-8. Removes the variable from the C environment and zeroes its bytes
// where the kernel placed the initial environment.
// Requires: no other thread reads or changes the environment meanwhile (the
// Python entry holds the interpreter lock).
std::optional<SecretBuffer> take_passphrase_from_environment();

}  // namespace dz::mcp
