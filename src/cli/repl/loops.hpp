// The two reading loops: the interactive one (line editor, prompts that
// show a pending statement or an open transaction, init script and --cmd
// before the first prompt, `.open`) and the piped one (plain lines from
// standard input, returning the exit status).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/startup/secret_text.hpp"
#include "cli/startup/settings.hpp"
#include "core/database.hpp"

namespace dz::cli {

// Takes everything over; closes the database and wipes the passphrase when
// it ends.
void run_repl(std::shared_ptr<core::DatabaseHandle> db, std::string path, SecretText passphrase,
              ShellSettings settings, std::optional<std::string> init, std::optional<std::string> cmd);

// Status 0, or 1 when anything failed.
int run_piped(const std::shared_ptr<core::DatabaseHandle>& db, ShellSettings& settings);

// The history file: $XDG_CONFIG_HOME (when absolute) or the home directory's
// ".config", then "vantrel/history"; none without a home directory.
std::optional<std::string> history_file_path();

}  // namespace dz::cli
