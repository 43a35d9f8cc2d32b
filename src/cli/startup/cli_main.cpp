#include "cli/startup/cli_main.hpp"

#include <unistd.h>

#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "cli/formatter/format_result.hpp"
#include "cli/formatter/table_renderer.hpp"
#include "cli/repl/loops.hpp"
#include "cli/repl/statement_runner.hpp"
#include "cli/repl/utf8_input.hpp"
#include "cli/startup/arguments.hpp"
#include "cli/startup/passphrase_prompt.hpp"
#include "cli/startup/writer.hpp"
#include "cli/commands/dot_command.hpp"
#include "cli/startup/text.hpp"
#include "core/builder.hpp"
#include "core/in_memory.hpp"
#include "core/file_naming.hpp"
#include "storage/io/standard_streams.hpp"

namespace dz::cli {

namespace {

// The environment variable scripts use instead of a command-line
// passphrase, which the process list would show.
constexpr const char* kKeyVariable = "VANTREL_KEY";

// The passphrase by the first source present: --passphrase, --passphrase-fd,
// VANTREL_KEY, else the prompt when standard input is a terminal.
Result<SecretText, std::string> obtain_passphrase(Cli& cli) {
  if (cli.passphrase) return std::move(*cli.passphrase);
  if (cli.passphrase_fd) {
    char* end = nullptr;
    errno = 0;
    long fd = std::strtol(cli.passphrase_fd->c_str(), &end, 10);
    if (cli.passphrase_fd->empty() || *end != '\0' || errno != 0 || fd < 0 || fd > 1 << 20)
      return fail(fmt::format("Error: invalid descriptor for --passphrase-fd: '{}'", *cli.passphrase_fd));
    auto r = read_passphrase_fd(static_cast<int>(fd));
    if (!r) return fail(fmt::format("Error reading passphrase: {}", r.error()));
    return r;
  }
  if (const char* env = std::getenv(kKeyVariable)) {
    std::string copy(env);
    return SecretText(copy);
  }
  if (!isatty(STDIN_FILENO))
    return fail(std::string("Error: passphrase required: give --passphrase, --passphrase-fd FD or the VANTREL_KEY "
                            "environment variable, or run on a terminal to be prompted"));
  auto r = prompt_passphrase("Enter passphrase: ");
  if (!r) return fail(fmt::format("Error reading passphrase: {}", r.error()));
  return r;
}

// A dot-command given as the argument, run as piped input would run it:
// its messages on standard output, its outcome the status.
int run_dot_argument(const std::shared_ptr<core::DatabaseHandle>& db, std::string_view line, ShellSettings& settings) {
  auto opened = sql::Connection::open(db);
  std::optional<sql::SqlError> load_error;
  std::unique_ptr<sql::Connection> conn;
  if (opened) conn = std::move(*opened);
  else load_error = std::move(opened).error();
  SqlAccess sql = conn ? SqlAccess(*conn) : SqlAccess(*load_error);
  StreamWriter out(stdout);
  using Kind = DotCommandOutcome::Kind;
  const DotCommandOutcome outcome = dispatch_dot_command(line, db, sql, settings, out);
  switch (outcome.kind) {
    case Kind::Continue:
    case Kind::Quit: return 0;
    case Kind::Open:
      print_error_line(fmt::format("Error: .open is unavailable in a command argument ({})", outcome.path));
      return 1;
    case Kind::Failed:
    case Kind::QuitFailed: return 1;
  }
  return 1;
}

int run_sql_argument(const std::shared_ptr<core::DatabaseHandle>& db, const std::string& sql, ShellSettings& settings) {
  if (auto line = first_not_utf8_line(sql)) {
    print_error_line(fmt::format("Error: {}", not_utf8_line_text(*line)));
    return 1;
  }
  if (std::string_view line = trim(sql); line.starts_with(".")) return run_dot_argument(db, line, settings);
  auto conn = sql::Connection::open(db);
  if (!conn) {
    print_error_line(fmt::format("Error: {}", conn.error().display()));
    return 1;
  }
  auto result = execute_interruptible(**conn, sql);
  if (!result) {
    print_error_line(fmt::format("Error: {}", result.error().display()));
    return 1;
  }
  std::string text = format_result(*result, settings, stdout_terminal_width());
  if (!text.empty()) {
    if (auto w = write_output(settings, text); !w) {
      print_error_line(fmt::format("Error writing output: {}", w.error()));
      return 1;
    }
  }
  return 0;
}

// The open's failure, with the way out when the database is merely not
// there yet.
std::string open_failure(const Cli& cli, const storage::StorageError& error) {
  // A file whose first bytes are not a database's is said to be no
  // database, by name, before the magic numbers that show it.
  const std::string shown = error.kind() == storage::StorageErrorKind::InvalidMagic
                                ? fmt::format("{} is not a database ({})", *cli.database, error.display())
                                : error.display();
  std::string text = fmt::format("{}: {}", cli.create ? "Error creating database" : "Error opening database", shown);
  if (!cli.create && core::database_file_missing(error, *cli.database))
    text += "; use --create to create a new database";
  return text;
}

}  // namespace

int cli_run_main(std::vector<std::string> argv) {
  // Before anything is opened: a closed stream's descriptor would otherwise
  // go to the database file, which the output would then overwrite.
  storage::fill_closed_standard_streams();
  ShellInterrupts interrupts;
  auto parsed = parse_arguments(argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    (void)StreamWriter(exit->usage_error ? stderr : stdout).write(exit->text);
    return exit->usage_error ? 2 : 0;
  }
  Cli& cli = std::get<Cli>(parsed);
  if (!cli.database) {
    print_error_line("Error: database path is required");
    print_error_line("Usage: dadidazod [OPTIONS] <DATABASE> [SQL]");
    return 1;
  }
  auto passphrase = obtain_passphrase(cli);
  if (!passphrase) {
    print_error_line(passphrase.error());
    return 1;
  }
  std::shared_ptr<core::DatabaseHandle> db;
  {
    // ":memory:" is a new database that lives as long as the shell, as the
    // library's connect makes it; --create changes nothing for it.
    const bool in_memory = *cli.database == kInMemoryPath;
    core::DatabaseBuilder builder(in_memory ? std::string() : *cli.database);
    builder.passphrase(passphrase->bytes());
    auto opened = in_memory    ? core::create_in_memory(builder)
                  : cli.create ? std::move(builder).create()
                               : std::move(builder).open();
    if (!opened) {
      print_error_line(open_failure(cli, opened.error()));
      return 1;
    }
    db = std::move(*opened);
  }
  auto mode = output_mode_from_text(cli.mode);
  if (!mode) {
    print_error_line(fmt::format("Error: unknown output mode '{}'. Use: box, table, csv, json, line", cli.mode));
    return 1;
  }
  bool interactive = !cli.sql && isatty(STDIN_FILENO);
  ShellSettings settings;
  settings.null_value = cli.null_value;
  settings.headers = cli.header != "off";
  settings.color = interactive && !cli.no_color;
  settings.mode = *mode;

  if (cli.sql) return run_sql_argument(db, *cli.sql, settings);
  if (interactive)
    return run_repl(std::move(db), *cli.database, std::move(*passphrase), std::move(settings), cli.init, cli.cmd);
  return run_piped(db, settings);
}

}  // namespace dz::cli
