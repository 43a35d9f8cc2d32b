// The shell's entry: parses the command line, obtains the passphrase,
// opens or creates the database and runs one SQL argument, the interactive
// loop or the piped loop. Returns the process exit status: 0 success, 1 a
// reported failure, 2 a malformed command line.
#pragma once

#include <string>
#include <vector>

namespace dz::cli {

int cli_run_main(std::vector<std::string> argv);

}  // namespace dz::cli
