// Running one statement and printing its outcome, for the interactive loop,
// piped input and the SQL argument; and the SQL side the loops, scripts and
// dot-commands share, which may lack a connection.
#pragma once

#include <signal.h>

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cli/startup/settings.hpp"
#include "sql/connection/connection.hpp"

namespace dz::cli {

// Where the shell's SQL goes: its connection, or none when the database's
// catalog could not be loaded; every statement then fails with the error
// that loading it met, while dot-commands that need no catalog still run.
// Borrows both; converts from a connection so that callers holding one
// pass it as is.
class SqlAccess {
 public:
  SqlAccess(sql::Connection& conn) : conn_(&conn) {}  // NOLINT: implicit on purpose
  explicit SqlAccess(const sql::SqlError& load_error) : load_error_(&load_error) {}

  // Null without a catalog.
  sql::Connection* connection() const { return conn_; }
  // Requires: no connection.
  const sql::SqlError& load_error() const { return *load_error_; }
  bool in_transaction() const { return conn_ != nullptr && conn_->in_transaction(); }
  // One statement with Ctrl-C cancelling it; the load error without a
  // connection.
  Result<sql::ExecutionResult, sql::SqlError> execute(std::string_view sql) const;

 private:
  sql::Connection* conn_ = nullptr;
  const sql::SqlError* load_error_ = nullptr;
};

// The text and a line feed to the `.output` file, else standard output.
Result<void, std::string> write_output(ShellSettings& settings, std::string_view text);

// The interactive runner: errors on standard error, coloured when
// `settings.color` is set; the run time after a success when the timer is on.
void execute_and_print(SqlAccess sql_side, std::string_view sql, ShellSettings& settings);
// The same with plain error labels; false after an execution error or a
// failed write.
bool execute_and_print_piped(SqlAccess sql_side, std::string_view sql, ShellSettings& settings);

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
