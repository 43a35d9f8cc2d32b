// The dot-command table and the dispatcher that every reading context of
// the shell (interactive, piped, init script, --cmd, .read) hands a line
// beginning with "." to.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/repl/statement_runner.hpp"
#include "cli/startup/secret_text.hpp"
#include "cli/startup/settings.hpp"
#include "cli/startup/writer.hpp"
#include "core/database.hpp"
#include "sql/connection/connection.hpp"

namespace dz::cli {

struct DotCommand {
  std::string_view name;
  std::string_view args;
  std::string_view help;
};

inline constexpr std::array<DotCommand, 27> kDotCommands = {{
    {".help", "[CMD]", "Show help for dot-commands"},
    {".quit", "", "Exit the shell"},
    {".exit", "", "Exit the shell"},
    {".tables", "", "List all tables"},
    {".schema", "[TABLE]", "Show CREATE TABLE statement"},
    {".indexes", "[TABLE]", "Show indexes"},
    {".mode", "MODE", "Set output mode (box/table/csv/json/line)"},
    {".headers", "on|off", "Toggle column headers"},
    {".nullvalue", "STRING", "Set NULL display string"},
    {".timer", "on|off", "Toggle query timing"},
    {".changes", "on|off", "Toggle 'N row(s) affected' display"},
    {".stats", "", "Show database statistics"},
    {".backup", "PATH", "Create a hot backup"},
    {".compact", "PATH", "Compact database to a new file"},
    {".verify", "", "Run integrity check"},
    {".upgrade", "", "Upgrade the file to the authenticated slot format (one-way)"},
    {".audit", "[verify]", "Show or verify audit log"},
    {".rekey", "", "Change database passphrase"},
    {".dump", "[TABLE]", "Dump CREATE + INSERT statements"},
    {".read", "FILE", "Execute SQL from a file"},
    {".open", "PATH", "Open a different database"},
    {".output", "[FILE]", "Redirect output to file (no arg = stdout)"},
    {".width", "N...", "Set column widths for box/table mode"},
    {".sync", "HOST:PORT KEY", "Push tables to a remote peer"},
    {".listen", "[PORT] KEY", "Listen for one incoming sync"},
    {".keygen", "", "Generate a sync key"},
    {".nodeid", "", "Show this database's node ID"},
}};

struct DotCommandOutcome {
  enum class Kind : uint8_t { Continue = 0, Failed = 1, Quit = 2, QuitFailed = 3, Open = 4 };
  Kind kind = Kind::Continue;
  std::string path;  // Open only

  static DotCommandOutcome of(bool ok) { return {ok ? Kind::Continue : Kind::Failed, {}}; }
};

// The words after the command name, quotes taken off (`split_arguments`).
using Args = std::vector<std::string>;
using DatabasePtr = std::shared_ptr<core::DatabaseHandle>;

// `line` is trimmed and begins with ".". Without a connection the commands
// that read the catalog fail with the error that loading it met; the others
// (settings, maintenance, `.read` of dot-commands) run as usual.
DotCommandOutcome dispatch_dot_command(std::string_view line, const DatabasePtr& db, SqlAccess sql,
                                       ShellSettings& settings, Writer& out);

// Handlers of the commands outside the dispatcher; each prints its own
// messages on `out` and returns whether it succeeded.
bool cmd_compact(const Args& args, core::DatabaseHandle& db, Writer& out);
bool cmd_verify(core::DatabaseHandle& db, Writer& out);
bool cmd_upgrade(core::DatabaseHandle& db, Writer& out);
// The new passphrase after a change, for the loop that must open the
// database again later; nothing after a failure.
std::optional<SecretText> cmd_rekey(core::DatabaseHandle& db, Writer& out);
bool cmd_audit_listing(core::DatabaseHandle& db, Writer& out);
bool cmd_audit_report(core::DatabaseHandle& db, Writer& out);
DotCommandOutcome cmd_read(const Args& args, const DatabasePtr& db, SqlAccess sql, ShellSettings& settings,
                           Writer& out);
bool cmd_output(const Args& args, ShellSettings& settings, Writer& out);
bool cmd_width(const Args& args, ShellSettings& settings, Writer& out);
// Replication: push to a peer, serve one peer, a new key, this node's id.
bool cmd_sync(const Args& args, core::DatabaseHandle& db, sql::Connection& conn, Writer& out);
bool cmd_listen(const Args& args, core::DatabaseHandle& db, sql::Connection& conn, Writer& out);
bool cmd_keygen(Writer& out);
bool cmd_nodeid(core::DatabaseHandle& db, Writer& out);

// Writes the text and "\n" to the `.output` file when one is open, else to
// `out`; a failure prints "Error writing output: {}" on `out`.
bool write_script_output(ShellSettings& settings, Writer& out, std::string_view text);

}  // namespace dz::cli
