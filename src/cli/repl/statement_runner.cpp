#include "cli/repl/statement_runner.hpp"

#include <signal.h>

#include <chrono>

#include <fmt/format.h>

#include "cli/formatter/format_result.hpp"
#include "cli/formatter/table_renderer.hpp"
#include "cli/startup/writer.hpp"
#include "core/scoped_cancel.hpp"

namespace dz::cli {

namespace {

// The token the SIGINT handler trips; set only while a statement runs.
const CancelFlag* volatile g_running_statement = nullptr;

volatile sig_atomic_t g_interrupted = 0;

extern "C" void cancel_running_statement(int) {
  g_interrupted = 1;
  const CancelFlag* f = g_running_statement;
  if (f != nullptr) f->cancel();
}

// Installs the handler for one statement and puts the previous one back.
class StatementInterrupt {
 public:
  explicit StatementInterrupt(const CancelFlag& flag) {
    g_running_statement = &flag;
    struct sigaction sa{};
    sa.sa_handler = cancel_running_statement;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &previous_);
  }
  ~StatementInterrupt() {
    sigaction(SIGINT, &previous_, nullptr);
    g_running_statement = nullptr;
  }
  StatementInterrupt(const StatementInterrupt&) = delete;
  StatementInterrupt& operator=(const StatementInterrupt&) = delete;

 private:
  struct sigaction previous_ {};
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// Shared body of the two runners; false on an execution error or a failed
// write.
bool run(SqlAccess sql_side, std::string_view sql, ShellSettings& settings, bool color) {
  auto start = std::chrono::steady_clock::now();
  auto result = sql_side.execute(sql);
  if (!result) {
    if (color)
      print_error_line(fmt::format("\x1b[1m\x1b[31mError:\x1b[39m\x1b[0m {}", result.error().display()));
    else
      print_error_line(fmt::format("Error: {}", result.error().display()));
    return false;
  }
  std::string text = format_result(*result, settings, stdout_terminal_width());
  if (!text.empty()) {
    if (auto w = write_output(settings, text); !w) {
      print_error_line(fmt::format("Error writing output: {}", w.error()));
      return false;
    }
  }
  if (settings.timer) {
    if (auto w = write_output(settings, fmt::format("Run Time: {:.3f}s", seconds_since(start))); !w) {
      print_error_line(fmt::format("Error writing output: {}", w.error()));
      return false;
    }
  }
  return true;
}

}  // namespace

bool take_shell_interrupt() {
  bool was = g_interrupted != 0;
  g_interrupted = 0;
  return was;
}

ShellInterrupts::ShellInterrupts() {
  struct sigaction sa{};
  sa.sa_handler = cancel_running_statement;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &previous_);
}

ShellInterrupts::~ShellInterrupts() { sigaction(SIGINT, &previous_, nullptr); }

Result<sql::ExecutionResult, sql::SqlError> execute_interruptible(sql::Connection& conn, std::string_view sql) {
  CancelFlag flag = CancelFlag::make();
  core::ScopedCancel scope(conn.database().get(), flag);
  StatementInterrupt interrupt(flag);
  return conn.execute(sql);
}

Result<sql::ExecutionResult, sql::SqlError> SqlAccess::execute(std::string_view sql) const {
  if (conn_ == nullptr) return fail(*load_error_);
  return execute_interruptible(*conn_, sql);
}

Result<void, std::string> write_output(ShellSettings& settings, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  StreamWriter w(settings.output ? settings.output->get() : stdout);
  return w.write(line);
}

void execute_and_print(SqlAccess sql_side, std::string_view sql, ShellSettings& settings) {
  run(sql_side, sql, settings, settings.color);
}

bool execute_and_print_piped(SqlAccess sql_side, std::string_view sql, ShellSettings& settings) {
  return run(sql_side, sql, settings, false);
}

}  // namespace dz::cli
