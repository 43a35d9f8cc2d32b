// What the line editor relies on: completion, hints, colouring, Enter-time
// validation, the edit buffer's keys and Tab cycle, and the history's rules
// and file escaping.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "cli/helper/shell_helper.hpp"
#include "cli/repl/edit_buffer.hpp"
#include "cli/repl/history.hpp"

namespace dz::cli {
namespace {

std::vector<std::string> replacements(const Completion& c) {
  std::vector<std::string> out;
  for (const auto& cand : c.candidates) out.push_back(cand.replacement);
  return out;
}

TEST(ShellHelper, CompletesKeywordsNamesAndDotCommands) {
  ShellHelper h;
  h.table_names = {"Users", "select"};
  h.column_names = {"Users", "id", "user_name"};
  struct Case {
    std::string line;
    size_t start;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"SEL", 0, {"SELECT", "select"}},
      {"Sel", 0, {"SELECT", "select"}},
      {"sel", 0, {"select", "select"}},
      {"sEL", 0, {"select", "select"}},
      {"in", 0, {"insert", "into", "index", "integer", "in", "inner"}},
      {"select * from us", 14, {"Users", "user_name"}},
      {"select i", 7, {"insert", "into", "index", "integer", "in", "is", "inner", "if", "id"}},
      {".t", 0, {".tables", ".timer"}},
      {".TA", 0, {".tables"}},
      {".up", 0, {}},
      {".mode cs", 0, {}},
      {"select ", 7, {}},
      {"count(", 6, {}},
      {"x\u00a0se", 3, {"select", "set", "select"}},
      {"\u00abse", 2, {"select", "set", "select"}},
  };
  for (const auto& c : cases) {
    Completion got = h.complete(c.line, c.line.size());
    EXPECT_EQ(replacements(got), c.expected) << c.line;
    if (!c.expected.empty()) {
      EXPECT_EQ(got.start, c.start) << c.line;
    }
  }
  EXPECT_TRUE(h.complete("select", 0).candidates.empty());
  // Display texts keep the keyword's listed case.
  EXPECT_EQ(h.complete("sel", 3).candidates.at(0).display, "SELECT");
}

TEST(ShellHelper, HintsFromHistory) {
  const std::vector<std::string> history = {"select 1;", "select 22;", "insert into t values (1);"};
  EXPECT_EQ(ShellHelper::hint("sel", 3, history, history.size()), "ect 22;");
  EXPECT_EQ(ShellHelper::hint("sel", 3, history, 0), "ect 1;");
  EXPECT_EQ(ShellHelper::hint("sel", 2, history, history.size()), std::nullopt);
  EXPECT_EQ(ShellHelper::hint("", 0, history, history.size()), std::nullopt);
  EXPECT_EQ(ShellHelper::hint("select 22;", 10, history, history.size()), std::nullopt);
  EXPECT_EQ(ShellHelper::hint("update", 6, history, history.size()), std::nullopt);
}

TEST(ShellHelper, Highlighting) {
  const std::string kw = "\x1b[1m\x1b[34m", kwe = "\x1b[39m\x1b[0m", str = "\x1b[32m", num = "\x1b[36m", e = "\x1b[39m";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"select 1", kw + "select" + kwe + " " + num + "1" + e},
      {"select 'it''s' from t1 where x = 3.5", kw + "select" + kwe + " " + str + "'it'" + e + str + "'s'" + e + " " +
                                                  kw + "from" + kwe + " t1 " + kw + "where" + kwe + " x = " + num +
                                                  "3.5" + e},
      {"x1", "x1"},
      {"1x", num + "1" + e + "x"},
      {"1.2.3", num + "1.2.3" + e},
      {"-5", "-" + num + "5" + e},
      {"'abc", str + "'abc" + e},
      {".mode csv", "\x1b[1m\x1b[33m.mode csv\x1b[39m\x1b[0m"},
      {" .mode csv", " .mode csv"},
      {"", ""},
      {"SeLeCt \"from\"", kw + "SeLeCt" + kwe + " \"" + kw + "from" + kwe + "\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ShellHelper::highlight(in), out) << in;
}

TEST(Completeness, EnterFinishesWholeStatementsAndDotCommands) {
  // The statement splitter decides (its own table has the quoting cases);
  // a dot-command or an empty input needs no terminator.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SELECT 1", false},
      {"SELECT 1;", true},
      {"  SELECT 1;  ", true},
      {"SELECT 'a;", false},
      {"SELECT 1; -- note", true},
      {"SELECT ';'", false},
      {"SELECT 'it''s';", true},
      {"SELECT 'a\\';", true},
      {"SELECT \"it's\";", true},
      {".tables", true},
      {"  .mode csv", true},
      {"", true},
      {"   ", true},
      {"SELECT 1\nFROM t;", true},
      {"SELECT 1; SELECT", false},
  };
  for (const auto& [text, complete] : cases)
    EXPECT_EQ(ShellHelper::validate(text) == ValidationVerdict::Complete, complete) << text;
}

TEST(EditBuffer, EmacsEditingOperations) {
  EditBuffer b;
  b.insert("select 漢字 from t");
  b.home();
  b.word_right();
  EXPECT_EQ(b.cursor(), 6u);
  b.right();
  b.right();
  EXPECT_EQ(b.cursor(), 7u + 3u);
  b.backspace();
  EXPECT_EQ(b.text(), "select 字 from t");
  b.delete_forward();
  EXPECT_EQ(b.text(), "select  from t");
  b.insert("x");
  b.kill_to_end();
  EXPECT_EQ(b.text(), "select x");
  b.delete_word_before();
  EXPECT_EQ(b.text(), "select ");
  b.word_left();
  EXPECT_EQ(b.cursor(), 0u);
  b.end();
  b.insert("a b");
  b.left();
  b.kill_to_start();
  EXPECT_EQ(b.text(), "b");
  EXPECT_EQ(b.cursor(), 0u);
}

TEST(EditBuffer, TabCyclesThroughCandidatesThenRestoresWithBell) {
  ShellHelper h;
  EditBuffer b;
  b.insert(".t");
  EXPECT_TRUE(b.complete(h));
  EXPECT_EQ(b.text(), ".tables");
  EXPECT_TRUE(b.complete(h));
  EXPECT_EQ(b.text(), ".timer");
  EXPECT_FALSE(b.complete(h));  // bell: back to the typed text
  EXPECT_EQ(b.text(), ".t");
  EXPECT_TRUE(b.complete(h));
  EXPECT_EQ(b.text(), ".tables");
  // Another key keeps the candidate; text after the cursor stays.
  b.end_completion();
  EditBuffer m;
  m.insert("sel * from t");
  m.home();
  m.right();
  m.right();
  m.right();
  EXPECT_TRUE(m.complete(h));
  EXPECT_EQ(m.text(), "select * from t");
  EXPECT_EQ(m.cursor(), 6u);
  EditBuffer none;
  none.insert("zzz");
  EXPECT_FALSE(none.complete(h));
  EXPECT_EQ(none.text(), "zzz");
}

TEST(History, RulesKeepTheNewestHundred) {
  History h;
  h.add("");
  h.add("a");
  h.add("a");
  h.add(" a");
  EXPECT_EQ(h.entries(), (std::vector<std::string>{"a", " a"}));
  for (int i = 0; i < 101; ++i) h.add("s" + std::to_string(i));
  EXPECT_EQ(h.entries().size(), 100u);
  EXPECT_EQ(h.entries().front(), "s1");
  EXPECT_EQ(h.entries().back(), "s100");
  EXPECT_FALSE(history_may_keep(".sync 127.0.0.1:9 key"));
  EXPECT_FALSE(history_may_keep("  .LISTEN 4248 key"));
  EXPECT_TRUE(history_may_keep(".synced"));
  EXPECT_TRUE(history_may_keep("select '.sync'"));
}

TEST(History, FileRoundTripsEscapedEntriesWithOwnerOnlyPermissions) {
  const auto dir = std::filesystem::temp_directory_path() / ("dz-hist-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "history").string();
  std::mt19937 rng(20261214);
  History h;
  const std::string alphabet = "ab\\\n\r n;'";
  std::vector<std::string> added;
  for (int i = 0; i < 60; ++i) {
    std::string e;
    size_t len = rng() % 12 + 1;
    for (size_t k = 0; k < len; ++k) e += alphabet[rng() % alphabet.size()];
    h.add(e);
  }
  ASSERT_TRUE(h.save(path));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  History back;
  ASSERT_TRUE(back.load(path));
  EXPECT_EQ(back.entries(), h.entries()) << "seed 20261214";
  EXPECT_EQ(escape_history_entry("a\\n\nb"), "a\\\\n\\nb");
  EXPECT_EQ(unescape_history_entry("a\\\\n\\nb"), "a\\n\nb");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dz::cli
