#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "cli/commands/dot_command.hpp"
#include "cli/repl/loops.hpp"
#include "cli/repl/statement_runner.hpp"
#include "cli/startup/text.hpp"
#include "cli/startup/writer.hpp"

namespace dz::cli {

int run_piped(const std::shared_ptr<core::DatabaseHandle>& db, ShellSettings& settings) {
  auto conn = sql::Connection::open(db);
  if (!conn) {
    print_error_line(fmt::format("Error: {}", conn.error().display()));
    return 1;
  }
  int status = 0;
  std::string buffer;
  StreamWriter out(stdout);
  using Kind = DotCommandOutcome::Kind;
  bool stop = false;
  char* raw = nullptr;
  size_t cap = 0;
  while (!stop) {
    errno = 0;
    ssize_t n = getline(&raw, &cap, stdin);
    if (n < 0) {
      if (ferror(stdin)) {
        print_error_line(fmt::format("Error reading stdin: {}", os_error_text(errno != 0 ? errno : EIO)));
        std::free(raw);
        return 1;
      }
      break;
    }
    std::string_view line(raw, static_cast<size_t>(n));
    if (line.ends_with("\n")) line.remove_suffix(1);
    if (line.ends_with("\r")) line.remove_suffix(1);
    std::string_view t = trim(line);
    if (t.empty()) continue;
    if (t.starts_with(".")) {
      auto outcome = dispatch_dot_command(t, db, **conn, settings, out);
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
    buffer.append(line);
    buffer.push_back(' ');
    if (is_complete_statement(buffer)) {
      if (!execute_and_print_piped(**conn, trim(buffer), settings)) status = 1;
      buffer.clear();
    }
  }
  std::free(raw);
  if (!trim(buffer).empty() && !execute_and_print_piped(**conn, trim(buffer), settings)) status = 1;
  return status;
}

}  // namespace dz::cli
