// The hidden-input prompt: the prompt goes to the controlling terminal and
// one line is read from it without echo; the terminal's settings come back
// on every path. Ctrl-C ends the read with an error instead of a signal.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cli/startup/secret_text.hpp"

namespace dz::cli {

// The line without its line end; the error text on failure (no terminal,
// end of input, interrupted).
Result<SecretText, std::string> prompt_passphrase(std::string_view prompt);

// Reads a passphrase from an open descriptor up to a line feed or the end
// (`--passphrase-fd`); one trailing "\n" or "\r\n" is removed.
Result<SecretText, std::string> read_passphrase_fd(int fd);

}  // namespace dz::cli
