#include <cerrno>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/commands/dot_command.hpp"
#include "cli/repl/loops.hpp"
#include "cli/repl/statement_runner.hpp"
#include "cli/repl/statement_splitter.hpp"
#include "cli/repl/utf8_input.hpp"
#include "cli/startup/writer.hpp"

namespace dz::cli {

namespace {

// Lines of standard input read through a buffer of its own: the C stream
// may be unbuffered in a host process (an embedding interpreter sets it so),
// which would cost one system call per byte.
class StdinLines {
 public:
  // Ctrl-C stops the whole input, not just the statement it cancelled.
  bool interrupted() {
    if (take_shell_interrupt()) interrupted_ = true;
    return interrupted_;
  }
  // The next line with its "\n" (the last may lack it); nothing at the end;
  // the errno text on a read error.
  Result<std::optional<std::string_view>, std::string> next() {
    while (true) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) return take(nl + 1);
      if (eof_) {
        if (pos_ < buf_.size()) return take(buf_.size());
        return std::optional<std::string_view>();
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      size_t old = buf_.size();
      buf_.resize(old + kChunk);
      ssize_t n = ::read(STDIN_FILENO, buf_.data() + old, kChunk);
      if (n < 0 && errno == EINTR) {
        buf_.resize(old);
        if (!take_shell_interrupt()) continue;
        interrupted_ = true;
        return std::optional<std::string_view>();
      }
      if (n < 0) {
        int e = errno;
        buf_.resize(old);
        return fail(os_error_text(e));
      }
      buf_.resize(old + static_cast<size_t>(n));
      if (n == 0) eof_ = true;
    }
  }

 private:
  static constexpr size_t kChunk = 1 << 16;
  std::optional<std::string_view> take(size_t end) {
    std::string_view line(buf_.data() + pos_, end - pos_);
    pos_ = end;
    return line;
  }
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool interrupted_ = false;

};

// False when it failed. Text that is not UTF-8 never runs: its line was
// reported as it was read, and the whole statement around it is left out.
bool run_utf8_statement(SqlAccess sql, std::string_view statement, ShellSettings& settings) {
  if (!utf8_valid(statement)) return false;
  return execute_and_print_piped(sql, statement, settings);
}

}  // namespace

int run_piped(const std::shared_ptr<core::DatabaseHandle>& db, ShellSettings& settings) {
  int status = 0;
  auto opened = sql::Connection::open(db);
  std::optional<sql::SqlError> load_error;
  std::unique_ptr<sql::Connection> conn;
  if (opened) {
    conn = std::move(*opened);
  } else {
    load_error = std::move(opened).error();
    print_error_line(fmt::format("Error: {}", load_error->display()));
    print_error_line(kNoCatalogNote);
    status = 1;
  }
  SqlAccess sql = conn ? SqlAccess(*conn) : SqlAccess(*load_error);
  StreamWriter out(stdout);
  using Kind = DotCommandOutcome::Kind;
  StatementSplitter splitter;
  bool stop = false;
  StdinLines input;
  size_t line_number = 0;
  (void)take_shell_interrupt();
  while (!stop && !input.interrupted()) {
    auto next = input.next();
    if (!next) {
      print_error_line(fmt::format("Error reading stdin: {}", next.error()));
      return 1;
    }
    if (!*next) break;
    std::string_view line = **next;
    ++line_number;
    // Reported as it is read; the dot-command or statement that the line
    // is part of never runs.
    const bool utf8 = utf8_valid(line);
    if (!utf8) {
      print_error_line(fmt::format("Error: {}", not_utf8_line_text(line_number)));
      status = 1;
    }
    if (auto dot = dot_command_line(splitter, line)) {
      if (!utf8) continue;
      auto outcome = dispatch_dot_command(*dot, db, sql, settings, out);
      switch (outcome.kind) {
        case Kind::Continue: break;
        case Kind::Failed: status = 1; break;
        case Kind::Quit: stop = true; break;
        case Kind::QuitFailed: status = 1; stop = true; break;
        case Kind::Open:
          print_error_line(fmt::format("Error: .open is unavailable in piped input ({})", outcome.path));
          status = 1;
          break;
      }
      continue;
    }
    splitter.feed(line);
    while (auto statement = splitter.next())
      if (!run_utf8_statement(sql, *statement, settings)) status = 1;
  }
  if (input.interrupted()) {
    print_error_line("Error: interrupted");
    return 1;
  }
  // What is left runs when it only lacks its ';'; text left inside a
  // string, a comment or a trigger body is reported, never run or dropped.
  splitter.finish();
  auto open = splitter.open();
  if (open == StatementSplitter::Open::Statement) {
    if (!run_utf8_statement(sql, splitter.rest(), settings)) status = 1;
  } else if (open != StatementSplitter::Open::None) {
    print_error_line(incomplete_sql_message("input", open));
    status = 1;
  }
  return status;
}

}  // namespace dz::cli
