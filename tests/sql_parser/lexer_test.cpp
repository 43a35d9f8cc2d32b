// The tokeniser on its own: operator splitting, placeholders, quoting and
// comments, and the texts it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parser/parser.hpp"

namespace dz::sql::parser {
namespace {

// Tokens as "kind:value" words, Eof left out.
std::string shape(std::string_view sql) {
  auto toks = tokenize(sql);
  if (!toks) return "error: " + toks.error().display();
  std::string out;
  for (const Token& t : *toks) {
    if (t.kind == TokKind::Eof) break;
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case TokKind::Word: out += t.quoted ? "qword:" : "word:"; break;
      case TokKind::Number: out += "num:"; break;
      case TokKind::String: out += "str:"; break;
      case TokKind::EscapeString: out += "estr:"; break;
      case TokKind::NationalString: out += "nstr:"; break;
      case TokKind::HexString: out += "xstr:"; break;
      case TokKind::BitString: out += "bstr:"; break;
      case TokKind::UnicodeString: out += "ustr:"; break;
      case TokKind::DollarString: out += "dstr:" + t.tag + ":"; break;
      case TokKind::Placeholder: out += "ph:"; break;
      case TokKind::Op: out += "op:"; break;
      default: out += "p:"; break;
    }
    bool punctuation = t.kind >= TokKind::LParen && t.kind <= TokKind::Colon;
    out += punctuation ? std::string(sql.substr(t.pos, t.len)) : t.value;
  }
  return out;
}

TEST(Lexer, Table) {
  struct Case {
    const char* sql;
    const char* tokens;
  };
  const Case cases[] = {
      {"a<#>b", "word:a op:<#> word:b"},
      {"a < #> b", "word:a op:< op:#> word:b"},
      {"a=-1", "word:a op:= op:- num:1"},
      {"a<=-1", "word:a op:<= op:- num:1"},
      {"a*-1", "word:a op:* op:- num:1"},
      {"a@-1", "word:a op:@- num:1"},
      {"a->>'k'", "word:a op:->> str:k"},
      {"a<->b", "word:a op:<-> word:b"},
      {"a-- comment\n+b", "word:a op:+ word:b"},
      {"a+/* c */b", "word:a op:+ word:b"},
      {"a+--c\nb", "word:a op:+ word:b"},
      {"SELECT ?", "word:SELECT op:?"},
      {"x ? 'k'", "word:x op:? str:k"},
      {"$1 $01 $x $ $a_1", "ph:$1 ph:$01 ph:$x ph:$ ph:$a_1"},
      {"$$a;b$$", "dstr::a;b"},
      {"$q$ a $$ b $q$", "dstr:q: a $$ b "},
      {"$1$x$1$", "dstr:1:x"},
      {"'it''s'", "str:it's"},
      {"'a\\'", "str:a\\"},
      {"E'a\\'", "estr:a\\"},
      {"E'a''b'", "estr:a''b"},
      {"\"we\"\"ird\"", "qword:we\"ird"},
      {"\"select\"", "qword:select"},
      {"N'x' X'ff' B'01' U&'d'", "nstr:x xstr:ff bstr:01 ustr:d"},
      {"1.50 .5e-3 1e10 1. 7e 3e+2", "num:1.50 num:.5e-3 num:1e10 num:1. num:7 word:e num:3e+2"},
      {"a$b _x ÿé", "word:a$b word:_x word:ÿé"},
      {"x::int a.b a[1:2]", "word:x p::: word:int word:a p:. word:b word:a p:[ num:1 p:: num:2 p:]"},
      {"/* a /* b */ c", "word:c"},
      {"`a`", "op:` word:a op:`"},
      {"a|/b", "word:a op:|/ word:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(c.sql), c.tokens) << c.sql;
}

TEST(Lexer, KeywordsAreCaseInsensitiveButQuotedWordsAreNot) {
  auto toks = tokenize("select SeLeCt \"SELECT\" selects");
  ASSERT_TRUE(toks);
  EXPECT_EQ((*toks)[0].kw, Kw::SELECT);
  EXPECT_EQ((*toks)[1].kw, Kw::SELECT);
  EXPECT_EQ((*toks)[2].kw, Kw::None);
  EXPECT_EQ((*toks)[3].kw, Kw::None);
}

TEST(Lexer, RefusesUnterminatedAndStrayInput) {
  const char* bad[] = {"'abc", "E'abc", "\"abc", "/* never closed", "$$ open", "$t$ x $t", "a \\ b", "'a''"};
  for (const char* sql : bad) {
    auto toks = tokenize(sql);
    ASSERT_FALSE(toks) << sql;
    EXPECT_FALSE(toks.error().message.empty());
  }
  EXPECT_EQ(tokenize("'abc").error().message, "Unterminated string literal at Line: 1, Column: 1");
  EXPECT_EQ(tokenize("a\n  /* x").error().message, "Unterminated block comment at Line: 2, Column: 3");
}

}  // namespace
}  // namespace dz::sql::parser
