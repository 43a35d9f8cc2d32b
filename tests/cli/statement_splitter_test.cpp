// The statement splitter that piped input, `.read`, the init script and the
// line editor's Enter share: one table of inputs with the statements each
// must yield and what it leaves open, fed whole and one byte at a time; and
// random scripts against the SQL engine's own script splitter.
#include <gtest/gtest.h>

#include <random>

#include "cli/repl/statement_splitter.hpp"
#include "cli/startup/text.hpp"
#include "sql/parser/convert/text_scan.hpp"

namespace dz::cli {
namespace {

using Open = StatementSplitter::Open;

struct Split {
  std::vector<std::string> statements;
  Open open = Open::None;
  bool operator==(const Split&) const = default;
};

void PrintTo(const Split& s, std::ostream* os) {
  for (const auto& st : s.statements) *os << "[" << st << "] ";
  *os << "open " << static_cast<int>(s.open);
}

// `piece`: how many bytes each feed takes (0: the whole text at once).
Split split(std::string_view text, size_t piece) {
  StatementSplitter s;
  Split out;
  auto drain = [&] {
    while (auto st = s.next()) out.statements.push_back(*st);
  };
  if (piece == 0) {
    s.feed(text);
    drain();
  } else {
    for (size_t i = 0; i < text.size(); i += piece) {
      s.feed(text.substr(i, piece));
      drain();
    }
  }
  s.finish();
  drain();
  out.open = s.open();
  return out;
}

TEST(StatementSplitter, TableOfInputsAndStatements) {
  const std::string trigger =
      "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN\n"
      "  INSERT INTO log VALUES (NEW.id);\n"
      "  UPDATE log SET x = CASE WHEN x > 1 THEN CASE x WHEN 2 THEN 0 END ELSE 1 END;\n"
      "END;";
  const std::string named_like_keywords =
      "CREATE TRIGGER begin AFTER UPDATE OF end, on ON s.begin REFERENCING NEW TABLE AS begin "
      "FOR EACH STATEMENT WHEN (NEW.x > 0) BEGIN SELECT begin.end AS end; END;";
  const struct {
    std::string text;
    Split expected;
  } cases[] = {
      {"SELECT 1;", {{"SELECT 1;"}, Open::None}},
      {"SELECT 1; SELECT 2;", {{"SELECT 1;", "SELECT 2;"}, Open::None}},
      // A line that ends in a comment does not swallow the next statement.
      {"SELECT 1; -- note\nINSERT INTO t VALUES (1);\n",
       {{"SELECT 1;", "-- note\nINSERT INTO t VALUES (1);"}, Open::None}},
      {"SELECT 1\n  + 1;\n", {{"SELECT 1\n  + 1;"}, Open::None}},
      // Line breaks inside a literal stay, also before "." and "--".
      {"INSERT INTO t VALUES ('a\n.b\n-- c\n');", {{"INSERT INTO t VALUES ('a\n.b\n-- c\n');"}, Open::None}},
      {"SELECT 'it''s;'; SELECT 2;", {{"SELECT 'it''s;';", "SELECT 2;"}, Open::None}},
      // No backslash escapes, with a prefix or without.
      {"SELECT 'C:\\'; SELECT 2;", {{"SELECT 'C:\\';", "SELECT 2;"}, Open::None}},
      {"SELECT E'a\\'; SELECT 2;", {{"SELECT E'a\\';", "SELECT 2;"}, Open::None}},
      {"SELECT 'x\\';", {{"SELECT 'x\\';"}, Open::None}},
      {"SELECT \"a;b\" FROM t; SELECT \"it's\";", {{"SELECT \"a;b\" FROM t;", "SELECT \"it's\";"}, Open::None}},
      {"SELECT $$a;b$$; SELECT $x$ $$; $x$;", {{"SELECT $$a;b$$;", "SELECT $x$ $$; $x$;"}, Open::None}},
      {"SELECT $1, a$b$ FROM t; SELECT 2;", {{"SELECT $1, a$b$ FROM t;", "SELECT 2;"}, Open::None}},
      // Quotes inside comments open nothing; block comments do not nest.
      {"-- it's\nSELECT 1;", {{"-- it's\nSELECT 1;"}, Open::None}},
      {"/* a; /* it's; */ SELECT 1; SELECT 2;", {{"/* a; /* it's; */ SELECT 1;", "SELECT 2;"}, Open::None}},
      {"SELECT 1 -- c;\n;", {{"SELECT 1 -- c;\n;"}, Open::None}},
      {"SELECT 1/2;", {{"SELECT 1/2;"}, Open::None}},
      // Nothing but separators and comments runs nothing.
      {";;  ;\n", {{}, Open::None}},
      {"-- only a comment", {{}, Open::None}},
      {"SELECT 1; /* c */ -- d", {{"SELECT 1;"}, Open::None}},
      // Left open at the end.
      {"SELECT 1", {{}, Open::Statement}},
      {"SELECT 1; SELECT 2 -- no end", {{"SELECT 1;"}, Open::Statement}},
      {"SELECT 'abc;", {{}, Open::String}},
      {"SELECT 'a'';", {{}, Open::String}},
      {"SELECT \"abc;", {{}, Open::QuotedName}},
      {"SELECT $t$abc;$", {{}, Open::DollarQuote}},
      {"SELECT 1; /* x;", {{"SELECT 1;"}, Open::BlockComment}},
      // Trigger bodies hold semicolons; CASE ... END nests inside them.
      {trigger + "\nSELECT 1;", {{trigger, "SELECT 1;"}, Open::None}},
      {named_like_keywords, {{named_like_keywords}, Open::None}},
      {"CREATE TRIGGER t1 AFTER INSERT ON t FOR EACH ROW UPDATE u SET begin = 1; SELECT 2;",
       {{"CREATE TRIGGER t1 AFTER INSERT ON t FOR EACH ROW UPDATE u SET begin = 1;", "SELECT 2;"}, Open::None}},
      {"create or replace constraint trigger x after delete on t begin delete from u; end",
       {{}, Open::Statement}},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; SELECT 2;", {{}, Open::TriggerBody}},
      // Only CREATE TRIGGER has a body: BEGIN alone is a transaction.
      {"BEGIN; SELECT 1; END;", {{"BEGIN;", "SELECT 1;", "END;"}, Open::None}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.text, 0), c.expected) << c.text;
    EXPECT_EQ(split(c.text, 1), c.expected) << "byte by byte: " << c.text;
    // The line editor's Enter finishes exactly the input that leaves
    // nothing open.
    EXPECT_EQ(input_complete(c.text), c.expected.open == Open::None) << c.text;
  }
}

TEST(StatementSplitter, AgreesWithTheEngineOnRandomScripts) {
  // Statements from pieces whose quoting and comments the engine's own
  // splitter reads the same way (no trigger bodies, nothing unterminated).
  const std::vector<std::string> pieces = {
      "SELECT", "x", "1", "'a;b'", "'it''s'", "\"n;m\"", "-- c;'\n", "/* ; ' */", "$$;'$$", "$q$ ; $q$",
      ";", ";", "(", ")", "E'\\'", "-", "/", "'\n.x\n'", "'C:\\'"};
  const unsigned seed = 20261214;
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int k = static_cast<int>(rng() % 24); k > 0; --k) {
      text += pieces[rng() % pieces.size()];
      text += rng() % 3 == 0 ? "\n" : " ";
    }
    text += ";";
    std::vector<std::string> expected;
    for (auto [begin, end] : sql::conv::split_statements(text))
      expected.emplace_back(trim(std::string_view(text).substr(begin, end - begin + 1)));
    // The engine keeps pieces of only comments; the shell leaves them out.
    std::erase_if(expected, [](const std::string& s) {
      StatementSplitter probe;
      probe.feed(s);
      return !probe.next();
    });
    Split got = split(text, 1 + rng() % 7);
    EXPECT_EQ(got.statements, expected) << "seed " << seed << " round " << round << ":\n" << text;
    EXPECT_EQ(got.open, Open::None) << text;
  }
}

}  // namespace
}  // namespace dz::cli
