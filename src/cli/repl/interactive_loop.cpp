#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "cli/repl/statement_splitter.hpp"
#include "cli/repl/utf8_input.hpp"
#include "cli/startup/passphrase_prompt.hpp"
#include "cli/startup/text.hpp"
#include "cli/startup/writer.hpp"
#include "core/builder.hpp"

namespace dz::cli {

namespace {

using Kind = DotCommandOutcome::Kind;
using ConnectionPtr = std::unique_ptr<sql::Connection>;

// Empty lists without a connection.
void refresh_completion_cache(ShellHelper& helper, const sql::Connection* conn) {
  helper.table_names.clear();
  helper.column_names.clear();
  if (conn == nullptr) return;
  helper.table_names = conn->tables();
  std::sort(helper.table_names.begin(), helper.table_names.end());
  for (const auto& name : helper.table_names) {
    const sql::TableSchema* t = find_table_schema(*conn, name);
    if (t == nullptr) continue;
    for (const auto& c : t->columns)
      if (std::find(helper.column_names.begin(), helper.column_names.end(), c.name) == helper.column_names.end())
        helper.column_names.push_back(c.name);
  }
  std::sort(helper.column_names.begin(), helper.column_names.end());
}

// The file's text, or the system's error text (a directory included, which
// a stream opens and reads nothing from).
Result<std::string, std::string> read_whole_file(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return fail(os_error_text(EISDIR));
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(os_error_text(errno != 0 ? errno : EIO));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(os_error_text(errno != 0 ? errno : EIO));
  return std::move(ss).str();
}

void report_write(Result<void, std::string> r) {
  if (!r) print_error_line(fmt::format("Error writing output: {}", r.error()));
}

// The init script: statements and dot-commands, outcomes ignored, nothing
// timed; a file that cannot be read, or is not UTF-8, is skipped with a
// message naming it and what is wrong.
void run_init_script(const std::string& path, const std::shared_ptr<core::DatabaseHandle>& db, SqlAccess sql,
                     ShellSettings& settings) {
  auto text = read_whole_file(path);
  if (!text) {
    print_error_line(fmt::format("Error reading init script {}: {}", path, text.error()));
    return;
  }
  if (auto line = first_not_utf8_line(*text)) {
    print_error_line(fmt::format("Error reading init script {}: {}", path, not_utf8_line_text(*line)));
    return;
  }
  StatementSplitter splitter;
  for (std::string_view rest = *text; !rest.empty();) {
    std::string_view line = take_line(rest);
    if (auto dot = dot_command_line(splitter, line)) {
      BufferWriter captured;
      (void)dispatch_dot_command(*dot, db, sql, settings, captured);
      if (!captured.buffer.empty()) {
        std::string shown = utf8_lossy(captured.buffer);
        if (shown.ends_with("\n")) shown.pop_back();
        report_write(write_output(settings, shown));
      }
      continue;
    }
    splitter.feed(line);
    while (auto statement = splitter.next()) {
      auto result = sql.execute(*statement);
      if (!result) {
        print_error_line(fmt::format("Error: {}", result.error().display()));
        continue;
      }
      std::string out = format_result(*result, settings, stdout_terminal_width());
      if (!out.empty()) report_write(write_output(settings, out));
    }
  }
  splitter.finish();
  if (auto open = splitter.open(); open != StatementSplitter::Open::None)
    print_error_line(incomplete_sql_message("init script", open));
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

int run_repl(std::shared_ptr<core::DatabaseHandle> db, std::string path, SecretText passphrase,
             ShellSettings settings, std::optional<std::string> init, std::optional<std::string> cmd) {
  settings.passphrase = std::move(passphrase);
  auto editor = LineEditor::create(settings.color);
  if (!editor) {
    print_error_line("failed to create editor");
    return 1;
  }
  std::optional<std::string> history_path;
  if (!editor->plain()) {
    history_path = history_file_path();
    if (history_path) (void)editor->history().load(*history_path);
  }
  StreamWriter out(stdout);
  ConnectionPtr conn;
  // Why there is no connection, when there is none.
  std::optional<sql::SqlError> load_error;
  auto sql_side = [&] { return conn ? SqlAccess(*conn) : SqlAccess(*load_error); };
  int status = 0;
  bool running = true;
  std::shared_ptr<ShellHelper> helper;
  // A new connection (or the reason there is none) and completion lists,
  // then the init script and the command text.
  auto start_on_database = [&]() {
    auto opened = sql::Connection::open(db);
    if (opened) {
      conn = std::move(*opened);
    } else {
      load_error = std::move(opened).error();
      print_error_line(fmt::format("Error opening connection: {}", load_error->display()));
      print_error_line(kNoCatalogNote);
    }
    helper = std::make_shared<ShellHelper>();
    refresh_completion_cache(*helper, conn.get());
    editor->set_helper(helper);
    if (init) run_init_script(*init, db, sql_side(), settings);
    if (cmd) {
      std::string_view t = trim(*cmd);
      if (auto line = first_not_utf8_line(*cmd)) print_error_line(fmt::format("Error: {}", not_utf8_line_text(*line)));
      else if (!t.empty() && t.starts_with(".")) (void)dispatch_dot_command(t, db, sql_side(), settings, out);
      else execute_and_print(sql_side(), t, settings);
    }
  };
  bool start = true;
  while (running) {
    if (start) start_on_database();
    start = true;

    // The editor returns a text once it holds whole statements; what a
    // text leaves unfinished waits here for the next one.
    StatementSplitter splitter;
    std::optional<std::string> open_path;
    while (true) {
      const bool pending = splitter.open() != StatementSplitter::Open::None;
      const char* prompt = pending ? "   ...> " : sql_side().in_transaction() ? "vantrel*> " : "vantrel> ";
      ReadOutcome r = editor->read(prompt);
      if (r.kind == ReadOutcome::Kind::Interrupted) {
        splitter.clear();
        continue;
      }
      if (r.kind == ReadOutcome::Kind::Eof) {
        running = false;
        break;
      }
      if (r.kind == ReadOutcome::Kind::Error) {
        print_error_line(fmt::format("Error: {}", r.text));
        status = 1;
        running = false;
        break;
      }
      if (!editor->plain() && history_may_keep(r.text)) editor->history().add(r.text);
      std::string_view t = trim(r.text);
      if (!pending && t.starts_with(".")) {
        auto outcome = dispatch_dot_command(t, db, sql_side(), settings, out);
        if (outcome.kind == Kind::Quit || outcome.kind == Kind::QuitFailed) {
          running = false;
          break;
        }
        if (outcome.kind == Kind::Open) {
          open_path = outcome.path;
          break;
        }
        refresh_completion_cache(*helper, conn.get());
        continue;
      }
      splitter.feed(r.text);
      splitter.feed("\n");
      bool ran = false;
      while (auto statement = splitter.next()) {
        execute_and_print(sql_side(), *statement, settings);
        ran = true;
      }
      if (ran) refresh_completion_cache(*helper, conn.get());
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
    load_error.reset();
    // A database in memory cannot be opened again: it is kept until the
    // other one opens. A file is closed first, so that the same file can be
    // opened anew.
    if (path != kInMemoryPath) db.reset();
    auto next = open_database(*open_path, *fresh);
    if (next) {
      db = std::move(*next);
      path = *open_path;
      settings.passphrase = std::move(*fresh);
      continue;
    }
    print_error_line(fmt::format("Error opening {}: {}", *open_path, next.error().display()));
    if (db) continue;
    auto back = open_database(path, *settings.passphrase);
    if (!back) {
      print_error_line(fmt::format("Fatal: cannot reopen original database: {}", back.error().display()));
      status = 1;
      break;
    }
    db = std::move(*back);
  }
  conn.reset();
  if (history_path) (void)editor->history().save(*history_path);
  editor.reset();
  settings.output.reset();
  settings.passphrase.reset();
  db.reset();
  return status;
}

}  // namespace dz::cli
