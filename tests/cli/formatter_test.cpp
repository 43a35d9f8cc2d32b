// The result formatter: the five modes' layouts, the value texts of the
// cells and of json mode, and the table renderer's widths and wrapping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "cli/formatter/cell_text.hpp"
#include "cli/formatter/format_result.hpp"
#include "cli/formatter/number_text.hpp"
#include "cli/formatter/table_renderer.hpp"
#include "cli/startup/text.hpp"
#include "json/json_writer.hpp"
#include "shell_database.hpp"

namespace dz::cli {
namespace {

using sql::Value;

class Formatter : public testing::ShellDatabase {
 protected:
  std::string show(std::string_view sql, OutputMode mode, bool headers = true) {
    ShellSettings s;
    s.mode = mode;
    s.headers = headers;
    return format_result(run(sql), s, std::nullopt);
  }
};

TEST_F(Formatter, EveryModeLaysOutOneRow) {
  struct Case {
    OutputMode mode;
    std::string sql;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {OutputMode::Box, "SELECT 1 AS a, 'x' AS b",
       "┌───┬───┐\n│ a ┆ b │\n╞═══╪═══╡\n│ 1 ┆ x │\n└───┴───┘\n(1 row)"},
      {OutputMode::Table, "SELECT 1 AS a, 'x' AS b", "+---+---+\n| a | b |\n+=======+\n| 1 | x |\n+---+---+\n(1 row)"},
      {OutputMode::Table, "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y'",
       "+---+---+\n| a | b |\n+=======+\n| 1 | x |\n|---+---|\n| 2 | y |\n+---+---+\n(2 rows)"},
      {OutputMode::Box, "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y'",
       "┌───┬───┐\n│ a ┆ b │\n╞═══╪═══╡\n│ 1 ┆ x │\n├╌╌╌┼╌╌╌┤\n│ 2 ┆ y │\n└───┴───┘\n(2 rows)"},
      {OutputMode::Csv, "SELECT 1 AS a, 'x' AS b", "a,b\n1,x"},
      {OutputMode::Line, "SELECT 1 AS a, 'x' AS b", "a = 1\nb = x"},
      {OutputMode::Json, "SELECT 'x' AS b, 1 AS a", "[\n  {\n    \"b\": \"x\",\n    \"a\": 1\n  }\n]"},
      {OutputMode::Line, "SELECT 1 AS id, 'ann' AS name UNION ALL SELECT 2, NULL",
       "  id = 1\nname = ann\n\n  id = 2\nname = NULL"},
      {OutputMode::Line, "SELECT 1 AS a, 2 AS long_name", "        a = 1\nlong_name = 2"},
      {OutputMode::Json, "SELECT 1 AS x, 2 AS x", "[\n  {\n    \"x\": 1,\n    \"x\": 2\n  }\n]"},
      {OutputMode::Json, "SELECT 1 AS a, 2 AS \"B\"", "[\n  {\n    \"a\": 1,\n    \"B\": 2\n  }\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.sql, c.mode), c.expected) << c.sql;
}

TEST_F(Formatter, EmptyResultsPerMode) {
  run("CREATE TABLE t (a INTEGER, b TEXT)");
  const std::string q = "SELECT * FROM t";
  EXPECT_EQ(show(q, OutputMode::Box), "┌───┬───┐\n│ a ┆ b │\n╞═══╪═══╡\n└───┴───┘\n(0 rows)");
  EXPECT_EQ(show(q, OutputMode::Csv), "a,b");
  EXPECT_EQ(show(q, OutputMode::Csv, false), "");
  EXPECT_EQ(show(q, OutputMode::Json), "[]");
  EXPECT_EQ(show(q, OutputMode::Line), "");
  EXPECT_TRUE(show(q, OutputMode::Table, false).ends_with("\n(0 rows)"));
  // Statements without rows print nothing; counts only with .changes on.
  EXPECT_EQ(show("CREATE TABLE u (a INTEGER)", OutputMode::Box), "");
  ShellSettings s;
  EXPECT_EQ(format_result(run("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')"), s, std::nullopt), "");
  s.changes = true;
  EXPECT_EQ(format_result(run("INSERT INTO t VALUES (4, 'd'), (5, 'e'), (6, 'f')"), s, std::nullopt),
            "3 row(s) affected");
  EXPECT_EQ(format_result(sql::ExecutionResult::rows_affected(0), s, std::nullopt), "0 row(s) affected");
}

TEST_F(Formatter, CellAndJsonTextsOfValues) {
  struct Case {
    std::string expr;
    std::string cell;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"0.1 + 0.2", "0.30000000000000004", "0.30000000000000004"},
      {"2.0", "2", "2.0"},
      {"1e16", "10000000000000000", "1e+16"},
      {"1e-7", "0.0000001", "1e-7"},
      {"1.5e-7", "0.00000015", "1.5e-7"},
      {"0.00001", "0.00001", "0.00001"},
      {"100.0", "100", "100.0"},
      {"1e21", "1000000000000000000000", "1e+21"},
      {"-0.0", "-0", "-0.0"},
      {"CAST('NaN' AS REAL)", "NaN", "null"},
      {"CAST('inf' AS REAL)", "inf", "null"},
      {"CAST('-inf' AS REAL)", "-inf", "null"},
      {"X'6162'", "X'6162'", "{\"$blob\":\"6162\"}"},
      {"X'0aFF'", "X'0AFF'", "{\"$blob\":\"0AFF\"}"},
      {"X''", "X''", "{\"$blob\":\"\"}"},
      {"TRUE", "true", "true"},
      {"NULL", "NULL", "null"},
      {"'[0.1]'::VECTOR(1)", "[0.1]", "[0.10000000149011612]"},
      {"'{\"k\": [1, 2]}'::json", "{\"k\": [1, 2]}", "{\"k\":[1,2]}"},
      {"'{\"k\": 1} x'::json", "", ""},
      {"DATE '2024-02-29'", "2024-02-29", "\"2024-02-29\""},
  };
  for (const auto& c : cases) {
    auto r = conn_->execute("SELECT " + c.expr);
    if (c.cell.empty()) continue;  // a value the engine may refuse to build
    ASSERT_TRUE(r) << c.expr << ": " << r.error().display();
    const Value& v = r->query().rows.at(0).at(0);
    EXPECT_EQ(cell_text(v, "NULL"), c.cell) << c.expr;
    auto j = json::render_json(json_cell_value(v));
    ASSERT_TRUE(j);
    EXPECT_EQ(*j, c.json) << c.expr;
  }
}

TEST(FormatterValues, JsonTextThatDoesNotParseStaysAString) {
  auto j = json::render_json(json_cell_value(Value::json("{\"a\": 1} extra")));
  EXPECT_EQ(*j, "\"{\\\"a\\\": 1} extra\"");
  auto obj = json::render_json(json_cell_value(Value::json(" {\"b\": true} ")));
  EXPECT_EQ(*obj, "{\"b\":true}");
}

TEST(FormatterValues, RealTextsRoundTripBitForBit) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double d;
    std::memcpy(&d, &state, sizeof d);
    if (!std::isfinite(d)) continue;
    ASSERT_EQ(real_plain_text(d).find('e'), std::string::npos) << d;
    int exponent = static_cast<int>(std::floor(std::log10(std::abs(d))));
    bool scientific = real_json_text(d).find('e') != std::string::npos;
    if (exponent >= -4 && exponent <= 14) {
      ASSERT_FALSE(scientific) << real_json_text(d);
    }
    if (exponent <= -7 || exponent >= 17) {
      ASSERT_TRUE(scientific) << real_json_text(d);
    }
    for (const std::string& text : {real_plain_text(d), real_json_text(d)}) {
      double back = std::strtod(text.c_str(), nullptr);
      ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << "seed state " << state << " text " << text;
    }
  }
}

TEST(FormatterCsv, QuotesOnlyWhatNeedsIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"}, {"", ""}, {"a,b", "\"a,b\""}, {"\"", "\"\"\"\""}, {"\r", "\"\r\""},
      {"a\nb", "\"a\nb\""}, {"tab\there", "tab\there"}, {"say \"hi\"", "\"say \"\"hi\"\"\""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(csv_field(in), out) << in;
}

TEST(TableRenderer, AbsoluteWidthsWrapAndIgnoreExtraColumns) {
  TableLayout layout{kTablePreset, std::nullopt, {5, 0, 9}};
  std::string t = render_table(layout, std::vector<std::string>{"a", "b"}, {{"abcdefg", "x"}});
  EXPECT_EQ(t, "+-----+---+\n| a   | b |\n+=========+\n| abc | x |\n| def |   |\n| g   |   |\n+-----+---+");
}

TEST(TableRenderer, FitsTheTerminalWidthAndKeepsWideCharactersAligned) {
  std::string cell(100, 'x');
  for (int i = 0; i < 100; i += 7) cell[static_cast<size_t>(i)] = ' ';
  TableLayout layout{kBoxPreset, 40, {}};
  std::string t = render_table(layout, std::vector<std::string>{"id", "text"}, {{"1", cell}, {"漢字テスト", "短い"}});
  size_t first_width = 0;
  size_t start = 0;
  while (start <= t.size()) {
    size_t nl = t.find('\n', start);
    std::string_view line = std::string_view(t).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    size_t w = display_width(line);
    EXPECT_LE(w, 40u) << line;
    if (first_width == 0) first_width = w;
    EXPECT_EQ(w, first_width) << "misaligned line: " << line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

TEST(TableRenderer, WrapKeepsEveryCharacter) {
  for (size_t width : {1u, 2u, 3u, 7u}) {
    std::string line = "ab cd 漢字 efghij";
    auto pieces = wrap_line(line, width);
    std::string joined;
    for (const auto& p : pieces) {
      EXPECT_TRUE(display_width(p) <= width || display_width(p) == 2) << p;
      joined += p;
    }
    std::string without_spaces;
    for (char c : line)
      if (c != ' ') without_spaces += c;
    std::string joined_ns;
    for (char c : joined)
      if (c != ' ') joined_ns += c;
    EXPECT_EQ(joined_ns, without_spaces) << width;
  }
}

}  // namespace
}  // namespace dz::cli
