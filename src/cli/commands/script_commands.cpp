// `.read`, `.output` and `.width`.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cli/commands/dot_command.hpp"
#include "cli/formatter/format_result.hpp"
#include "cli/formatter/table_renderer.hpp"
#include "cli/repl/statement_runner.hpp"
#include "cli/repl/statement_splitter.hpp"
#include "cli/repl/utf8_input.hpp"

namespace dz::cli {

namespace {

using Kind = DotCommandOutcome::Kind;

void say(Writer& out, std::string_view text) { (void)out.write(text); }

// Pops the script's entry on every way out of `.read`.
class ReadStackEntry {
 public:
  ReadStackEntry(ShellSettings& s, std::string path) : s_(s) { s_.read_stack.push_back(std::move(path)); }
  ~ReadStackEntry() { s_.read_stack.pop_back(); }
  ReadStackEntry(const ReadStackEntry&) = delete;
  ReadStackEntry& operator=(const ReadStackEntry&) = delete;

 private:
  ShellSettings& s_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// Runs one statement of a script; false when it failed.
bool run_script_statement(SqlAccess sql_side, std::string_view sql, ShellSettings& settings, Writer& out) {
  auto start = std::chrono::steady_clock::now();
  auto result = sql_side.execute(sql);
  if (!result) {
    say(out, fmt::format("Error: {}\n", result.error().display()));
    return false;
  }
  bool ok = true;
  std::string text = format_result(*result, settings, stdout_terminal_width());
  if (!text.empty()) ok = write_script_output(settings, out, text);
  if (settings.timer && !write_script_output(settings, out, fmt::format("Run Time: {:.3f}s", seconds_since(start))))
    ok = false;
  return ok;
}

}  // namespace

bool write_script_output(ShellSettings& settings, Writer& out, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  Result<void, std::string> r;
  if (settings.output) r = StreamWriter(settings.output->get()).write(line);
  else r = out.write(line);
  if (!r) {
    say(out, fmt::format("Error writing output: {}\n", r.error()));
    return false;
  }
  return true;
}

DotCommandOutcome cmd_read(const Args& args, const DatabasePtr& db, SqlAccess sql, ShellSettings& settings,
                           Writer& out) {
  if (args.empty()) {
    say(out, "Usage: .read FILE\n");
    return {Kind::Failed, {}};
  }
  const std::string& named = args[0];
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(named), ec);
  if (ec) {
    say(out, fmt::format("Error resolving file {}: {}\n", named, os_error_text(ec.value())));
    return {Kind::Failed, {}};
  }
  // A directory opens as a stream that reads nothing: said, not run as an
  // empty script.
  if (std::filesystem::is_directory(canonical, ec)) {
    say(out, fmt::format("Error reading file {}: {}\n", named, os_error_text(EISDIR)));
    return {Kind::Failed, {}};
  }
  for (const auto& entry : settings.read_stack)
    if (std::filesystem::path(entry) == canonical) {
      say(out, fmt::format("Error: recursive .read detected: {}\n", canonical.string()));
      return {Kind::Failed, {}};
    }
  if (settings.read_stack.size() >= 32) {
    say(out, "Error: .read nesting exceeds 32 files\n");
    return {Kind::Failed, {}};
  }
  std::string text;
  {
    errno = 0;
    std::ifstream in(canonical, std::ios::binary);
    if (!in) {
      say(out, fmt::format("Error reading file {}: {}\n", named, os_error_text(errno != 0 ? errno : EIO)));
      return {Kind::Failed, {}};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
      say(out, fmt::format("Error reading file {}: {}\n", named, os_error_text(errno != 0 ? errno : EIO)));
      return {Kind::Failed, {}};
    }
    text = std::move(ss).str();
  }
  if (auto line = first_not_utf8_line(text)) {
    say(out, fmt::format("Error reading file {}: {}\n", named, not_utf8_line_text(*line)));
    return {Kind::Failed, {}};
  }

  ReadStackEntry entry(settings, canonical.string());
  StatementSplitter splitter;
  bool failed = false;
  for (std::string_view rest = text; !rest.empty();) {
    std::string_view line = take_line(rest);
    if (auto dot = dot_command_line(splitter, line)) {
      auto outcome = dispatch_dot_command(*dot, db, sql, settings, out);
      switch (outcome.kind) {
        case Kind::Continue: break;
        case Kind::Failed: failed = true; break;
        case Kind::Quit: return {failed ? Kind::QuitFailed : Kind::Quit, {}};
        case Kind::QuitFailed: return {Kind::QuitFailed, {}};
        case Kind::Open:
          say(out, fmt::format("Error: .open is unavailable inside .read ({})\n", outcome.path));
          failed = true;
          break;
      }
      continue;
    }
    splitter.feed(line);
    while (auto statement = splitter.next())
      if (!run_script_statement(sql, *statement, settings, out)) failed = true;
  }
  splitter.finish();
  if (auto open = splitter.open(); open != StatementSplitter::Open::None) {
    say(out, incomplete_sql_message(".read input", open) + "\n");
    failed = true;
  }
  return {failed ? Kind::Failed : Kind::Continue, {}};
}

bool cmd_output(const Args& args, ShellSettings& settings, Writer& out) {
  if (args.empty()) {
    settings.output.reset();
    say(out, "Output: stdout\n");
    return true;
  }
  int fd = ::open(args[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    say(out, fmt::format("Error opening output file {}: {}\n", args[0], os_error_text(errno)));
    return false;
  }
  std::FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    int e = errno;
    ::close(fd);
    say(out, fmt::format("Error opening output file {}: {}\n", args[0], os_error_text(e)));
    return false;
  }
  settings.output.emplace(f);
  say(out, fmt::format("Output: {}\n", args[0]));
  return true;
}

bool cmd_width(const Args& args, ShellSettings& settings, Writer& out) {
  if (args.empty()) {
    settings.widths.clear();
    say(out, "Column widths reset.\n");
    return true;
  }
  std::vector<uint64_t> widths;
  for (std::string_view word : args) {
    std::string_view digits = word.starts_with("+") ? word.substr(1) : word;
    uint64_t v = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok) {
      say(out, fmt::format("Error: '{}' is not a valid width\n", word));
      return false;
    }
    widths.push_back(v);
  }
  settings.widths = std::move(widths);
  return true;
}

}  // namespace dz::cli
