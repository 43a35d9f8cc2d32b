// The dot-command dispatcher and the script, output and width commands:
// exact texts, outcomes and what each leaves in the settings.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "cli/commands/dot_command.hpp"
#include "shell_database.hpp"

namespace dz::cli {
namespace {

using Kind = DotCommandOutcome::Kind;

class DotCommands : public testing::ShellDatabase {
 protected:
  std::pair<Kind, std::string> cmd(std::string_view line) {
    BufferWriter out;
    auto r = dispatch_dot_command(line, db_, *conn_, settings_, out);
    return {r.kind, out.buffer};
  }
  std::string write_file(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  ShellSettings settings_;
};

TEST_F(DotCommands, InlineCommandsTextsAndOutcomes) {
  run("CREATE TABLE b (id INTEGER PRIMARY KEY, name TEXT NOT NULL, v VECTOR(3))");
  run("CREATE TABLE a (x INTEGER)");
  run("CREATE UNIQUE INDEX b_name ON b (name, id)");
  struct Case {
    std::string line;
    Kind kind;
    std::string out;
  };
  const std::vector<Case> cases = {
      {".help quit", Kind::Continue, ".quit   -- Exit the shell\n"},
      {".help mode", Kind::Continue, ".mode MODE  -- Set output mode (box/table/csv/json/line)\n"},
      {".help .mode", Kind::Continue, ".mode MODE  -- Set output mode (box/table/csv/json/line)\n"},
      {".help MODE", Kind::Failed, "Unknown command: .MODE\n"},
      {".tab", Kind::Failed, "Unknown command: .tab. Use .help for available commands.\n"},
      {".TABLES", Kind::Continue, "a\nb\n"},
      {".schema missing b", Kind::Failed, "Error: table 'missing' not found\n"},
      {".schema B", Kind::Continue,
       "CREATE TABLE b (\n  id INTEGER NOT NULL,\n  \"name\" TEXT NOT NULL,\n  v VECTOR(3),\n  PRIMARY KEY (id)\n);\n"},
      {".indexes b", Kind::Continue, "b_name UNIQUE ON b (name, id)\n"},
      {".mode JSON", Kind::Failed, "Unknown mode: JSON. Use: box, table, csv, json, line\n"},
      {".mode", Kind::Continue, "Current mode: box\n"},
      {".headers ON", Kind::Failed, "Usage: .headers on|off\n"},
      {".timer", Kind::Failed, "Usage: .timer on|off\n"},
      {".changes maybe", Kind::Failed, "Usage: .changes on|off\n"},
      {".nullvalue", Kind::Continue, "Current null display: \"NULL\"\n"},
      {".backup", Kind::Failed, "Usage: .backup PATH\n"},
      {".compact", Kind::Failed, "Usage: .compact PATH\n"},
      {".open", Kind::Failed, "Usage: .open PATH\n"},
      {".read", Kind::Failed, "Usage: .read FILE\n"},
      {".audit verify now", Kind::Failed, "Usage: .audit [verify]\n"},
      {".width 10 x 5", Kind::Failed, "Error: 'x' is not a valid width\n"},
      {".width 1 -2", Kind::Failed, "Error: '-2' is not a valid width\n"},
      {".width 18446744073709551616", Kind::Failed, "Error: '18446744073709551616' is not a valid width\n"},
      {".width", Kind::Continue, "Column widths reset.\n"},
      {".quit", Kind::Quit, ""},
      {".EXIT now", Kind::Quit, ""},
  };
  for (const auto& c : cases) {
    auto [kind, out] = cmd(c.line);
    EXPECT_EQ(kind, c.kind) << c.line;
    EXPECT_EQ(out, c.out) << c.line;
  }
}

TEST_F(DotCommands, SettingsChangeOnlyOnSuccess) {
  EXPECT_EQ(cmd(".mode json extra").first, Kind::Continue);
  EXPECT_EQ(settings_.mode, OutputMode::Json);
  EXPECT_EQ(cmd(".mode Csv").first, Kind::Failed);
  EXPECT_EQ(settings_.mode, OutputMode::Json);
  EXPECT_EQ(cmd(".headers off on").first, Kind::Continue);
  EXPECT_FALSE(settings_.headers);
  EXPECT_EQ(cmd(".nullvalue (null) b").first, Kind::Continue);
  EXPECT_EQ(settings_.null_value, "(null)");
  EXPECT_EQ(cmd(".width +5 0 7").first, Kind::Continue);
  EXPECT_EQ(settings_.widths, (std::vector<uint64_t>{5, 0, 7}));
  EXPECT_EQ(cmd(".width 3 y").first, Kind::Failed);
  EXPECT_EQ(settings_.widths, (std::vector<uint64_t>{5, 0, 7}));
  run("BEGIN");
  EXPECT_EQ(cmd(".open other.db"), std::make_pair(Kind::Failed, std::string("Error: COMMIT or ROLLBACK first\n")));
  run("ROLLBACK");
  BufferWriter out;
  auto open = dispatch_dot_command(".open other.db", db_, *conn_, settings_, out);
  EXPECT_EQ(open.kind, Kind::Open);
  EXPECT_EQ(open.path, "other.db");
}

TEST_F(DotCommands, StatsVerifyAndBackup) {
  auto [kind, out] = cmd(".stats");
  EXPECT_EQ(kind, Kind::Continue);
  auto root = out.find("Merkle root:      ");
  ASSERT_NE(root, std::string::npos) << out;
  std::string hex = out.substr(root + 18, out.find('\n', root) - root - 18);
  EXPECT_EQ(hex.size(), 56u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto verify = cmd(".verify");
  EXPECT_EQ(verify.first, Kind::Continue);
  EXPECT_TRUE(verify.second.starts_with("Pages checked: ")) << verify.second;
  EXPECT_TRUE(verify.second.ends_with("No errors found.\n"));
  const std::string target = (dir_ / "copy.db").string();
  EXPECT_EQ(cmd(".backup " + target), std::make_pair(Kind::Continue, "Backup created: " + target + "\n"));
  // The copy just made is a database: refused by its name, never as if
  // its key file were an orphan.
  EXPECT_EQ(cmd(".backup " + target),
            std::make_pair(Kind::Failed, "Error: I/O error: " + target +
                                             " already exists; a backup is never written over an existing file, so "
                                             "nothing was written\n"));
  auto up = cmd(".upgrade");
  EXPECT_EQ(up.first, Kind::Continue) << up.second;
  EXPECT_NE(up.second.find("Tables refreshed: "), std::string::npos);
  EXPECT_NE(up.second.find("Audit log: "), std::string::npos);
  // Not while the shell's own explicit transaction writes.
  run("CREATE TABLE w (a INTEGER)");
  run("BEGIN");
  run("INSERT INTO w VALUES (1)");
  auto busy = cmd(".upgrade");
  EXPECT_EQ(busy.first, Kind::Failed);
  EXPECT_TRUE(busy.second.starts_with("Error: ")) << busy.second;
  run("ROLLBACK");
}

TEST_F(DotCommands, ReadRunsScriptsAndGuardsRecursionAndDepth) {
  const std::string inner = write_file("inner.sql", "-- comment\nCREATE TABLE t (a INTEGER);\nINSERT INTO t\n VALUES (1), (2);\n"
                                                    ".mode csv\nSELECT a FROM t\r\n ORDER BY a;\n.open x.db\n");
  auto [kind, out] = cmd(".read " + inner);
  EXPECT_EQ(kind, Kind::Failed);
  EXPECT_EQ(out, "a\n1\n2\nError: .open is unavailable inside .read (x.db)\n");
  EXPECT_TRUE(settings_.read_stack.empty());

  const std::string self = write_file("self.sql", "SELECT 1;\n.read self.sql\nSELECT 2;\n");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  // The first script left csv mode on: a header line, then the value.
  auto rec = cmd(".read self.sql");
  EXPECT_EQ(rec.first, Kind::Failed);
  EXPECT_EQ(rec.second, fmt::format("1\n1\nError: recursive .read detected: {}\n2\n2\n", std::filesystem::canonical(self).string()));

  // 33 scripts each reading the next: the 33rd is refused.
  for (int i = 0; i < 33; ++i)
    write_file(fmt::format("n{}.sql", i), i < 32 ? fmt::format(".read n{}.sql\n", i + 1) : "SELECT 33;\n");
  auto deep = cmd(".read n0.sql");
  EXPECT_EQ(deep.first, Kind::Failed);
  EXPECT_EQ(deep.second, "Error: .read nesting exceeds 32 files\n");
  EXPECT_TRUE(settings_.read_stack.empty());

  write_file("quit.sql", "SELECT nope;\n.quit\nSELECT 3;\n");
  auto quit = cmd(".read quit.sql");
  EXPECT_EQ(quit.first, Kind::QuitFailed);
  EXPECT_TRUE(quit.second.starts_with("Error: ")) << quit.second;
  EXPECT_EQ(quit.second.find("3"), std::string::npos);

  write_file("tail.sql", "SELECT 4;\nSELECT 5\n");
  EXPECT_EQ(cmd(".read tail.sql"), std::make_pair(Kind::Failed, std::string("4\n4\nError: incomplete SQL at end of .read input\n")));
  settings_.timer = true;
  write_file("timed.sql", "CREATE TABLE u (a INTEGER);\n");
  auto timed = cmd(".read timed.sql");
  EXPECT_TRUE(timed.second.starts_with("Run Time: ") && timed.second.ends_with("s\n")) << timed.second;
  EXPECT_EQ(cmd(".read missing.sql").second.substr(0, 34), "Error resolving file missing.sql: ");
  std::filesystem::current_path(cwd);
}

TEST_F(DotCommands, OutputRedirectsResultsAndDump) {
  const std::string file = (dir_ / "out.txt").string();
  EXPECT_EQ(cmd(".output " + file), std::make_pair(Kind::Continue, "Output: " + file + "\n"));
  write_file("q.sql", "SELECT 7 AS seven;\n");
  settings_.mode = OutputMode::Csv;
  EXPECT_EQ(cmd(".read " + (dir_ / "q.sql").string()).second, "");
  EXPECT_EQ(cmd(".dump").second, "");
  EXPECT_EQ(cmd(".output"), std::make_pair(Kind::Continue, std::string("Output: stdout\n")));
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "seven\n7\nBEGIN TRANSACTION;\nCOMMIT;\n");
  auto bad = cmd(".output /nonexistent/dir/x");
  EXPECT_EQ(bad.first, Kind::Failed);
  EXPECT_TRUE(bad.second.starts_with("Error opening output file /nonexistent/dir/x: ")) << bad.second;
  if (std::filesystem::exists("/dev/full")) {
    cmd(".output /dev/full");
    auto dump = cmd(".dump");
    EXPECT_EQ(dump.first, Kind::Failed);
    EXPECT_TRUE(dump.second.starts_with("Error writing dump: ")) << dump.second;
    auto read = cmd(".read " + (dir_ / "q.sql").string());
    EXPECT_EQ(read.first, Kind::Failed);
    EXPECT_TRUE(read.second.starts_with("Error writing output: ")) << read.second;
  }
}

TEST_F(DotCommands, AuditListingAndReport) {
  auto list = cmd(".audit");
  EXPECT_EQ(list.first, Kind::Continue) << list.second;
  EXPECT_TRUE(list.second.starts_with("-- test.db.vantrel-audit --\n[seq=   1] ")) << list.second;
  EXPECT_NE(list.second.find(" Database created  "), std::string::npos);
  EXPECT_TRUE(list.second.ends_with(" entries\n"));
  auto report = cmd(".audit VERIFY");
  EXPECT_EQ(report.first, Kind::Continue) << report.second;
  EXPECT_NE(report.second.find("HMAC chain: valid\n"), std::string::npos);
  EXPECT_TRUE(report.second.ends_with("Header-count consistency: no mismatch observed (not an anti-rollback guarantee)\n"));
}

TEST_F(DotCommands, AuditListingRefusesAnAlteredEntry) {
  const std::string audit = (dir_ / "test.db.vantrel-audit").string();
  {
    std::fstream f(audit, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(64 + 30);
    char c = 0;
    f.read(&c, 1);
    f.seekp(64 + 30);
    c = static_cast<char>(c ^ 0x01);
    f.write(&c, 1);
  }
  auto list = cmd(".audit");
  EXPECT_EQ(list.first, Kind::Failed);
  EXPECT_EQ(list.second, "Error verifying audit history: I/O error: audit generation 0 failed authentication\n");
  auto report = cmd(".audit verify");
  EXPECT_EQ(report.first, Kind::Failed);
  EXPECT_NE(report.second.find("test.db.vantrel-audit: BROKEN\n"), std::string::npos) << report.second;
  EXPECT_NE(report.second.find("HMAC chain: BROKEN\n"), std::string::npos);
}

}  // namespace
}  // namespace dz::cli
