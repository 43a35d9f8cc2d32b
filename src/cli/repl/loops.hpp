// The two reading loops: the interactive one (line editor, prompts that
// show a pending statement or an open transaction, init script and --cmd
// before the first prompt, `.open`) and the piped one (plain lines from
// standard input, returning the exit status).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/startup/secret_text.hpp"
#include "cli/startup/settings.hpp"
#include "core/database.hpp"

namespace dz::cli {

// Said after the SQL connection could not be opened on a database that
// did open: the loops go on without one.
inline constexpr std::string_view kNoCatalogNote =
    "The catalog could not be loaded: SQL statements fail, while .verify, .backup, .audit and the other "
    "dot-commands that need no catalog still run.";

// The database path that names a new database in memory, as the library's
// connect takes it: gone when the shell ends or opens another.
inline constexpr std::string_view kInMemoryPath = ":memory:";

// Takes everything over; closes the database and wipes the passphrase when
// it ends. Status 0, or 1 after a fatal error (no editor, a read error, the
// database lost after a failed `.open`).
int run_repl(std::shared_ptr<core::DatabaseHandle> db, std::string path, SecretText passphrase,
             ShellSettings settings, std::optional<std::string> init, std::optional<std::string> cmd);

// Status 0, or 1 when anything failed (the connection included: without
// one, dot-commands that need no catalog still run).
int run_piped(const std::shared_ptr<core::DatabaseHandle>& db, ShellSettings& settings);

// The history file: $XDG_CONFIG_HOME (when absolute) or the home directory's
// ".config", then "vantrel/history"; none without a home directory.
std::optional<std::string> history_file_path();

}  // namespace dz::cli
