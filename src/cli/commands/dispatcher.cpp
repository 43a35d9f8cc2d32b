// Splitting, matching and the commands the dispatcher carries out itself.
#include <algorithm>

#include <fmt/format.h>

#include "cli/commands/dot_command.hpp"
#include "cli/commands/dump.hpp"
#include "cli/startup/text.hpp"

namespace dz::cli {

namespace {

using Kind = DotCommandOutcome::Kind;

void say(Writer& out, std::string_view text) { (void)out.write(text); }

DotCommandOutcome help(const Args& args, Writer& out) {
  if (args.empty()) {
    for (const auto& c : kDotCommands) say(out, fmt::format("{:<16} {:<12} {}\n", c.name, c.args, c.help));
    return {};
  }
  std::string name = args[0].starts_with(".") ? std::string(args[0]) : fmt::format(".{}", args[0]);
  for (const auto& c : kDotCommands)
    if (c.name == name) {
      say(out, fmt::format("{} {}  -- {}\n", c.name, c.args, c.help));
      return {};
    }
  say(out, fmt::format("Unknown command: {}\n", name));
  return {Kind::Failed, {}};
}

std::vector<std::string> sorted_tables(const sql::Connection& conn) {
  auto names = conn.tables();
  std::sort(names.begin(), names.end());
  return names;
}

// The tables a `.schema` or `.indexes` shows: the one named, else all.
std::vector<std::string> tables_to_show(const Args& args, const sql::Connection& conn) {
  if (!args.empty()) return {std::string(args[0])};
  return sorted_tables(conn);
}

// Calls `show` with each table the arguments name (all of them without
// arguments); a missing one is reported and makes the command fail.
template <class Show>
DotCommandOutcome for_each_shown_table(const Args& args, const sql::Connection& conn, Writer& out, Show show) {
  bool ok = true;
  for (const auto& name : tables_to_show(args, conn)) {
    const sql::TableSchema* t = find_table_schema(conn, name);
    if (t == nullptr) {
      say(out, fmt::format("Error: table '{}' not found\n", name));
      ok = false;
      continue;
    }
    show(*t, name);
  }
  return DotCommandOutcome::of(ok);
}

DotCommandOutcome schema(const Args& args, const sql::Connection& conn, Writer& out) {
  return for_each_shown_table(args, conn, out, [&](const sql::TableSchema& t, const std::string&) {
    // The stored name, quoted where needed, so that the text reloads.
    say(out, create_table_text(t, t.name, true) + "\n");
  });
}

DotCommandOutcome indexes(const Args& args, const sql::Connection& conn, Writer& out) {
  return for_each_shown_table(args, conn, out, [&](const sql::TableSchema& t, const std::string& name) {
    for (const auto& idx : t.indexes)
      say(out, fmt::format("{}{} ON {} ({})\n", idx.name, idx.unique ? " UNIQUE" : "", name,
                           fmt::join(index_column_names(t, idx, false), ", ")));
  });
}

DotCommandOutcome toggle(const Args& args, std::string_view name, bool& field, Writer& out) {
  if (!args.empty() && (args[0] == "on" || args[0] == "off")) {
    field = args[0] == "on";
    return {};
  }
  say(out, fmt::format("Usage: {} on|off\n", name));
  return {Kind::Failed, {}};
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

DotCommandOutcome stats(core::DatabaseHandle& db, Writer& out) {
  auto rec = db.manager().commit_record();
  say(out, fmt::format("Tree depth:       {}\n", rec.tree_depth));
  say(out, fmt::format("Entry count:      {}\n", rec.entry_count));
  say(out, fmt::format("Total pages:      {}\n", rec.total_pages));
  say(out, fmt::format("High water mark:  {}\n", rec.high_water_mark));
  say(out, fmt::format("Merkle root:      {}\n", hex_lower(rec.merkle_root)));
  return {};
}

// A copy takes the writer role, which the shell's own read-write
// transaction holds even when it has only read: said as such, rather than
// as some other writer's. A read-only transaction does not stop the copy.
bool copy_refused_in_transaction(std::string_view cmd, const sql::Connection* conn, Writer& out) {
  if (conn == nullptr || !conn->in_transaction() || conn->in_read_only_transaction()) return false;
  say(out, fmt::format("Error: {} refuses while a read-write transaction is open, even one that has only read since "
                       "BEGIN; end it with COMMIT or ROLLBACK first\n",
                       cmd));
  return true;
}

DotCommandOutcome backup(const Args& args, core::DatabaseHandle& db, Writer& out) {
  if (args.empty()) {
    say(out, "Usage: .backup PATH\n");
    return {Kind::Failed, {}};
  }
  auto r = db.backup(std::string(args[0]));
  if (!r) {
    say(out, fmt::format("Error: {}\n", r.error().display()));
    return {Kind::Failed, {}};
  }
  say(out, fmt::format("Backup created: {}\n", args[0]));
  return {};
}

DotCommandOutcome dump(const Args& args, sql::Connection& conn, ShellSettings& settings, Writer& out) {
  std::optional<std::string_view> table;
  if (!args.empty()) table = args[0];
  StreamWriter file_out(settings.output ? settings.output->get() : nullptr);
  Writer& dest = settings.output ? static_cast<Writer&>(file_out) : out;
  auto r = cmd_dump(conn, table, dest);
  if (!r) {
    say(out, fmt::format("Error writing dump: {}\n", r.error()));
    return {Kind::Failed, {}};
  }
  return DotCommandOutcome::of(*r);
}

// The commands that read the catalog, which a shell without a connection
// cannot run.
bool needs_catalog(std::string_view cmd) {
  return cmd == ".tables" || cmd == ".schema" || cmd == ".indexes" || cmd == ".dump" || cmd == ".sync" ||
         cmd == ".listen";
}

}  // namespace

DotCommandOutcome dispatch_dot_command(std::string_view line, const DatabasePtr& db, SqlAccess sql,
                                       ShellSettings& settings, Writer& out) {
  auto words = split_arguments(line);
  if (words.empty()) return {Kind::Failed, {}};
  const std::string cmd = ascii_lower(words[0]);
  Args args(words.begin() + 1, words.end());

  if (needs_catalog(cmd) && sql.connection() == nullptr) {
    say(out, fmt::format("Error: {}\n", sql.load_error().display()));
    return {Kind::Failed, {}};
  }
  sql::Connection* conn = sql.connection();
  if (cmd == ".help") return help(args, out);
  if (cmd == ".quit" || cmd == ".exit") return {Kind::Quit, {}};
  if (cmd == ".tables") {
    for (const auto& name : sorted_tables(*conn)) say(out, name + "\n");
    return {};
  }
  if (cmd == ".schema") return schema(args, *conn, out);
  if (cmd == ".indexes") return indexes(args, *conn, out);
  if (cmd == ".mode") {
    if (args.empty()) {
      say(out, fmt::format("Current mode: {}\n", output_mode_text(settings.mode)));
      return {};
    }
    if (auto m = output_mode_from_text(args[0])) {
      settings.mode = *m;
      return {};
    }
    say(out, fmt::format("Unknown mode: {}. Use: box, table, csv, json, line\n", args[0]));
    return {Kind::Failed, {}};
  }
  if (cmd == ".headers") return toggle(args, ".headers", settings.headers, out);
  if (cmd == ".timer") return toggle(args, ".timer", settings.timer, out);
  if (cmd == ".changes") return toggle(args, ".changes", settings.changes, out);
  if (cmd == ".nullvalue") {
    if (args.empty()) say(out, fmt::format("Current null display: \"{}\"\n", settings.null_value));
    else settings.null_value = std::string(args[0]);
    return {};
  }
  if (cmd == ".stats") return stats(*db, out);
  if ((cmd == ".backup" || cmd == ".compact") && !args.empty() && copy_refused_in_transaction(cmd, conn, out))
    return {Kind::Failed, {}};
  if (cmd == ".backup") return backup(args, *db, out);
  if (cmd == ".compact") return DotCommandOutcome::of(cmd_compact(args, *db, out));
  if (cmd == ".verify") return DotCommandOutcome::of(cmd_verify(*db, out));
  if (cmd == ".upgrade") return DotCommandOutcome::of(cmd_upgrade(*db, out));
  if (cmd == ".audit") {
    if (args.empty()) return DotCommandOutcome::of(cmd_audit_listing(*db, out));
    if (args.size() == 1 && ascii_lower(args[0]) == "verify") return DotCommandOutcome::of(cmd_audit_report(*db, out));
    say(out, "Usage: .audit [verify]\n");
    return {Kind::Failed, {}};
  }
  if (cmd == ".rekey") {
    auto fresh = cmd_rekey(*db, out);
    if (!fresh) return {Kind::Failed, {}};
    if (settings.passphrase) settings.passphrase = std::move(*fresh);
    return {};
  }
  if (cmd == ".dump") return dump(args, *conn, settings, out);
  if (cmd == ".read") return cmd_read(args, db, sql, settings, out);
  if (cmd == ".open") {
    if (args.empty()) {
      say(out, "Usage: .open PATH\n");
      return {Kind::Failed, {}};
    }
    if (sql.in_transaction()) {
      say(out, "Error: COMMIT or ROLLBACK first\n");
      return {Kind::Failed, {}};
    }
    return {Kind::Open, std::string(args[0])};
  }
  if (cmd == ".output") return DotCommandOutcome::of(cmd_output(args, settings, out));
  if (cmd == ".width") return DotCommandOutcome::of(cmd_width(args, settings, out));
  if (cmd == ".sync") return DotCommandOutcome::of(cmd_sync(args, *db, *conn, out));
  if (cmd == ".listen") return DotCommandOutcome::of(cmd_listen(args, *db, *conn, out));
  if (cmd == ".keygen") return DotCommandOutcome::of(cmd_keygen(out));
  if (cmd == ".nodeid") return DotCommandOutcome::of(cmd_nodeid(*db, out));
  say(out, fmt::format("Unknown command: {}. Use .help for available commands.\n", cmd));
  return {Kind::Failed, {}};
}

}  // namespace dz::cli
