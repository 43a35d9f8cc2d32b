// The tokeniser and the script splitter read quotes, dollar quotes and
// comments alike: on one table of scripts, the splitter cuts exactly at the
// ';' tokens the tokeniser finds.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sql/parser/convert/text_scan.hpp"
#include "sql/parser/parser.hpp"

namespace dz::sql::parser {
namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f") == std::string_view::npos; }

// The statements between the tokeniser's ';' tokens, blank ones left out.
std::vector<std::pair<size_t, size_t>> lexer_segments(std::string_view text) {
  auto toks = tokenize(text);
  EXPECT_TRUE(toks) << text;
  std::vector<std::pair<size_t, size_t>> out;
  size_t start = 0;
  for (const Token& t : *toks) {
    if (t.kind != TokKind::Semicolon && t.kind != TokKind::Eof) continue;
    size_t end = t.kind == TokKind::Eof ? text.size() : t.pos;
    if (!blank(text.substr(start, end - start))) out.emplace_back(start, end);
    start = end + 1;
  }
  return out;
}

TEST(SplitterAgreement, OneTable) {
  const char* scripts[] = {
      "SELECT 1;; SELECT 2",
      "SELECT ';' ; SELECT 2",
      "SELECT \"a;b\"; SELECT \"x\"\";\"",
      "SELECT $$a;b$$; SELECT $t$;$t$; SELECT $1",
      "SELECT $q$ a $$ ; b $q$; SELECT 2",
      "SELECT 1 -- ; comment\n; SELECT 2",
      "SELECT /* ; */ 1; SELECT 2",
      "/* a /* b */ SELECT 1; SELECT 2",
      "SELECT 'a\\'; SELECT 1",
      "SELECT E'a\\'; SELECT 1",
      "SELECT 'it''s;'; SELECT 2",
      "SELECT a$$b; SELECT 1",
      "SELECT a$$b$$; SELECT 1",
      "SELECT $1; SELECT $x;",
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO l VALUES (1); END",
      "  ;  ; ",
      "SELECT 1",
      "SELECT 'with no data'; CREATE MATERIALIZED VIEW m AS SELECT 1 WITH NO DATA;",
  };
  for (const char* s : scripts) EXPECT_EQ(conv::split_statements(s), lexer_segments(s)) << s;
}

}  // namespace
}  // namespace dz::sql::parser
