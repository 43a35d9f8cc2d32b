#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/commands/dot_command.hpp"
#include "cli/commands/dump.hpp"
#include "cli/formatter/format_result.hpp"
#include "cli/formatter/table_renderer.hpp"
#include "cli/repl/line_editor.hpp"
#include "cli/repl/loops.hpp"
#include "cli/repl/statement_runner.hpp"
#include "cli/startup/passphrase_prompt.hpp"
#include "cli/startup/text.hpp"
#include "cli/startup/writer.hpp"
#include "core/builder.hpp"

namespace dz::cli {

namespace {

using Kind = DotCommandOutcome::Kind;
using ConnectionPtr = std::unique_ptr<sql::Connection>;

void refresh_completion_cache(ShellHelper& helper, const sql::Connection& conn) {
  helper.table_names = conn.tables();
  std::sort(helper.table_names.begin(), helper.table_names.end());
  helper.column_names.clear();
  for (const auto& name : helper.table_names) {
    const sql::TableSchema* t = find_table_schema(conn, name);
    if (t == nullptr) continue;
    for (const auto& c : t->columns)
      if (std::find(helper.column_names.begin(), helper.column_names.end(), c.name) == helper.column_names.end())
        helper.column_names.push_back(c.name);
  }
  std::sort(helper.column_names.begin(), helper.column_names.end());
}

std::optional<std::string> read_utf8_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(ss).str();
  if (!utf8_valid(text)) return std::nullopt;
  return text;
}

void report_write(Result<void, std::string> r) {
  if (!r) print_error_line(fmt::format("Error writing output: {}", r.error()));
}

// The init script: statements and dot-commands, outcomes ignored, nothing
// timed; an unreadable file is skipped without a message.
void run_init_script(const std::string& path, const std::shared_ptr<core::DatabaseHandle>& db, sql::Connection& conn,
                     ShellSettings& settings) {
  auto text = read_utf8_file(path);
  if (!text) return;
  std::string buffer;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    std::string_view line = nl == std::string::npos ? std::string_view(*text).substr(pos)
                                                    : std::string_view(*text).substr(pos, nl - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    if (nl != std::string::npos && line.ends_with("\r")) line.remove_suffix(1);
    std::string_view t = trim(line);
    if (t.empty() || t.starts_with("--")) continue;
    if (t.starts_with(".")) {
      BufferWriter captured;
      (void)dispatch_dot_command(t, db, conn, settings, captured);
      if (!captured.buffer.empty()) {
        std::string shown = utf8_lossy(captured.buffer);
        if (shown.ends_with("\n")) shown.pop_back();
        report_write(write_output(settings, shown));
      }
      continue;
    }
    buffer.append(line);
    buffer.push_back(' ');
    if (!is_complete_statement(buffer)) continue;
    auto result = execute_interruptible(conn, trim(buffer));
    buffer.clear();
    if (!result) {
      print_error_line(fmt::format("Error: {}", result.error().display()));
      continue;
    }
    std::string out = format_result(*result, settings, stdout_terminal_width());
    if (!out.empty()) report_write(write_output(settings, out));
  }
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  struct passwd* pw = getpwuid(getuid());
  if (pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') return pw->pw_dir;
  return "";
}

Result<std::shared_ptr<core::DatabaseHandle>, storage::StorageError> open_database(const std::string& path,
                                                                         const SecretText& passphrase) {
  core::DatabaseBuilder builder(path);
  builder.passphrase(passphrase.bytes());
  return std::move(builder).open();
}

}  // namespace

std::optional<std::string> history_file_path() {
  std::string config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    std::string home = home_directory();
    if (home.empty()) return std::nullopt;
    config = home + "/.config";
  }
  std::string dir = config + "/vantrel";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir + "/history";
}

void run_repl(std::shared_ptr<core::DatabaseHandle> db, std::string path, SecretText passphrase,
              ShellSettings settings, std::optional<std::string> init, std::optional<std::string> cmd) {
  auto editor = LineEditor::create();
  if (!editor) {
    print_error_line("failed to create editor");
    return;
  }
  std::optional<std::string> history_path;
  if (!editor->plain()) {
    history_path = history_file_path();
    if (history_path) (void)editor->history().load(*history_path);
  }
  StreamWriter out(stdout);
  ConnectionPtr conn;
  bool running = true;
  std::shared_ptr<ShellHelper> helper;
  // A new connection and completion lists, then the init script and the
  // command text; false when the connection cannot be opened.
  auto start_on_database = [&]() {
    auto opened = sql::Connection::open(db);
    if (!opened) {
      print_error_line(fmt::format("Error opening connection: {}", opened.error().display()));
      return false;
    }
    conn = std::move(*opened);
    helper = std::make_shared<ShellHelper>();
    refresh_completion_cache(*helper, *conn);
    editor->set_helper(helper);
    if (init) run_init_script(*init, db, *conn, settings);
    if (cmd) {
      std::string_view t = trim(*cmd);
      if (!t.empty() && t.starts_with(".")) (void)dispatch_dot_command(t, db, *conn, settings, out);
      else execute_and_print(*conn, t, settings);
    }
    return true;
  };
  bool start = true;
  while (running) {
    if (start && !start_on_database()) break;
    start = true;

    std::string buffer;
    std::optional<std::string> open_path;
    while (true) {
      const char* prompt = !buffer.empty() ? "   ...> " : conn->in_transaction() ? "vantrel*> " : "vantrel> ";
      ReadOutcome r = editor->read(prompt);
      if (r.kind == ReadOutcome::Kind::Interrupted) {
        buffer.clear();
        continue;
      }
      if (r.kind == ReadOutcome::Kind::Eof) {
        running = false;
        break;
      }
      if (r.kind == ReadOutcome::Kind::Error) {
        print_error_line(fmt::format("Error: {}", r.text));
        running = false;
        break;
      }
      if (!editor->plain() && history_may_keep(r.text)) editor->history().add(r.text);
      std::string_view t = trim(r.text);
      if (t.empty()) continue;
      if (buffer.empty() && t.starts_with(".")) {
        auto outcome = dispatch_dot_command(t, db, *conn, settings, out);
        if (outcome.kind == Kind::Quit || outcome.kind == Kind::QuitFailed) {
          running = false;
          break;
        }
        if (outcome.kind == Kind::Open) {
          open_path = outcome.path;
          break;
        }
        refresh_completion_cache(*helper, *conn);
        continue;
      }
      buffer.append(r.text);
      buffer.push_back(' ');
      if (is_complete_statement(buffer)) {
        execute_and_print(*conn, trim(buffer), settings);
        buffer.clear();
        refresh_completion_cache(*helper, *conn);
      }
    }
    if (!open_path) break;

    // Switching databases.
    auto fresh = prompt_passphrase("Enter passphrase: ");
    if (!fresh) {
      print_error_line(fmt::format("Error: {}", fresh.error()));
      start = false;  // reading goes on with the same database and connection
      continue;
    }
    conn.reset();
    db.reset();
    auto next = open_database(*open_path, *fresh);
    if (next) {
      db = std::move(*next);
      path = *open_path;
      passphrase = std::move(*fresh);
      continue;
    }
    print_error_line(fmt::format("Error opening {}: {}", *open_path, next.error().display()));
    auto back = open_database(path, passphrase);
    if (!back) {
      print_error_line(fmt::format("Fatal: cannot reopen original database: {}", back.error().display()));
      break;
    }
    db = std::move(*back);
  }
  conn.reset();
  if (history_path) (void)editor->history().save(*history_path);
  editor.reset();
  settings.output.reset();
  db.reset();
}

}  // namespace dz::cli
