// Running one statement and printing its outcome, for the interactive loop,
// piped input and the SQL argument; and the completeness test that decides
// when accumulated lines form a statement.
#pragma once

#include <signal.h>

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cli/startup/settings.hpp"
#include "sql/connection/connection.hpp"

namespace dz::cli {

// Not inside a '...' or "..." quote (each kind toggles only outside the
// other, a quote after a backslash does not toggle) and the last character
// of the trimmed text is ";".
bool is_complete_statement(std::string_view text);

// The text and a line feed to the `.output` file, else standard output.
Result<void, std::string> write_output(ShellSettings& settings, std::string_view text);

// The interactive runner: errors on standard error, coloured when
// `settings.color` is set; the run time after a success when the timer is on.
void execute_and_print(sql::Connection& conn, std::string_view sql, ShellSettings& settings);
// The same with plain error labels; false after an execution error or a
// failed write.
bool execute_and_print_piped(sql::Connection& conn, std::string_view sql, ShellSettings& settings);

// For the whole run of the shell: SIGINT never reaches the host process's
// own handler (an embedding interpreter would raise it only after the shell
// returned). Between statements it is ignored; during one it cancels it.
class ShellInterrupts {
 public:
  ShellInterrupts();
  ~ShellInterrupts();
  ShellInterrupts(const ShellInterrupts&) = delete;
  ShellInterrupts& operator=(const ShellInterrupts&) = delete;

 private:
  struct sigaction previous_ {};
};

// Whether SIGINT arrived since the last call (and forgets it): piped input
// stops at it.
bool take_shell_interrupt();

// Executes one statement with Ctrl-C cancelling it (SIGINT trips the
// statement's own cancellation token for the duration of the call).
Result<sql::ExecutionResult, sql::SqlError> execute_interruptible(sql::Connection& conn, std::string_view sql);

}  // namespace dz::cli
