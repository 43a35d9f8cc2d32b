// The command-line parser: options, values, positionals and the exact
// usage-error reports.
#include <gtest/gtest.h>

#include <variant>

#include "cli/startup/arguments.hpp"

namespace dz::cli {
namespace {

std::variant<Cli, ParseExit> parse(std::vector<std::string> argv) { return parse_arguments(argv); }

TEST(Arguments, UsageErrorsReportTheProblemThenUsageAndHelpHint) {
  struct Case {
    std::vector<std::string> argv;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/dadidazod", "-p"}, "error: unexpected argument '-p' found"},
      {{"dadidazod", "db", "--cmd", "a", "--cmd", "b"}, "error: the argument '--cmd <CMD>' cannot be used multiple times"},
      {{"dadidazod", "db", "--header"}, "error: a value is required for '--header <HEADER>' but none was supplied"},
      {{"dadidazod", "--create=x", "db"}, "error: unexpected value 'x' for '--create' found; no more were expected"},
      {{"dadidazod", "a", "b", "c"}, "error: unexpected argument 'c' found"},
      {{"dadidazod", "--mode", "--create", "db"}, "error: a value is required for '--mode <MODE>' but none was supplied"},
      {{"dadidazod", "--create", "--create", "db"}, "error: the argument '--create' cannot be used multiple times"},
      {{"dadidazod", "--bogus"}, "error: unexpected argument '--bogus' found"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << c.first_line;
    const auto& e = std::get<ParseExit>(r);
    EXPECT_TRUE(e.usage_error);
    EXPECT_EQ(e.text.substr(0, e.text.find('\n')), c.first_line);
    EXPECT_NE(e.text.find("\nUsage: dadidazod [OPTIONS] [DATABASE] [SQL]\n"), std::string::npos) << e.text;
    EXPECT_TRUE(e.text.ends_with("For more information, try '--help'.\n")) << e.text;
  }
}

TEST(Arguments, SimilarOptionGetsATip) {
  auto r = parse({"dadidazod", "--creat", "db"});
  const auto& e = std::get<ParseExit>(r);
  EXPECT_NE(e.text.find("tip: a similar argument exists: '--create'"), std::string::npos) << e.text;
}

TEST(Arguments, HelpAndVersionNeedNoDatabase) {
  auto v = std::get<ParseExit>(parse({"x", "-V"}));
  EXPECT_FALSE(v.usage_error);
  EXPECT_EQ(v.text, "vantrel 2.7.0\n");
  auto h = std::get<ParseExit>(parse({"x", "--help"}));
  EXPECT_FALSE(h.usage_error);
  EXPECT_NE(h.text.find("Interactive SQL shell for Vantrel encrypted database"), std::string::npos);
  EXPECT_NE(h.text.find("--mode <MODE>"), std::string::npos);
  EXPECT_NE(h.text.find("[default: box]"), std::string::npos);
}

TEST(Arguments, ValuesBothFormsAndPositionalsAfterDoubleDash) {
  auto r = parse({"x", "--mode=csv", "--header", "off", "--null-value", "-", "--no-color", "--init", "i.sql",
                  "--cmd=.tables", "--", "--weird.db", "SELECT 1"});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  const Cli& c = std::get<Cli>(r);
  EXPECT_EQ(c.mode, "csv");
  EXPECT_EQ(c.header, "off");
  EXPECT_EQ(c.null_value, "-");
  EXPECT_TRUE(c.no_color);
  EXPECT_FALSE(c.create);
  EXPECT_EQ(c.init, "i.sql");
  EXPECT_EQ(c.cmd, ".tables");
  EXPECT_EQ(c.database, "--weird.db");
  EXPECT_EQ(c.sql, "SELECT 1");
}

TEST(Arguments, DefaultsAndOptionalDatabase) {
  const Cli c = std::get<Cli>(parse({"x"}));
  EXPECT_FALSE(c.database);
  EXPECT_EQ(c.mode, "box");
  EXPECT_EQ(c.header, "on");
  EXPECT_EQ(c.null_value, "NULL");
}

TEST(Arguments, PassphraseTextIsWipedFromArgv) {
  for (std::vector<std::string> argv : {std::vector<std::string>{"x", "db", "--passphrase", "hunter2"},
                                        std::vector<std::string>{"x", "db", "--passphrase=hunter2"}}) {
    auto r = parse_arguments(argv);
    const Cli& c = std::get<Cli>(r);
    ASSERT_TRUE(c.passphrase);
    EXPECT_EQ(c.passphrase->view(), "hunter2");
    for (const auto& a : argv) EXPECT_EQ(a.find("hunter2"), std::string::npos);
  }
  // Also when a later error ends the parse.
  std::vector<std::string> argv = {"x", "--passphrase", "hunter2", "-p"};
  EXPECT_TRUE(std::holds_alternative<ParseExit>(parse_arguments(argv)));
  for (const auto& a : argv) EXPECT_EQ(a.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace dz::cli
