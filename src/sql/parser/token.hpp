// Tokens of SQL text. Comments and white space produce no token; each token
// records whether white space or a comment stood directly before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/parser/keywords.hpp"
#include "sql/parser/parse_error.hpp"

namespace dz::sql::parser {

enum class TokKind : uint8_t {
  Word,         // identifier or keyword; `quoted` for "..." (value has "" collapsed)
  Number,       // digits as written: 1, 1.50, .5e-3
  String,       // '...' with '' collapsed into value
  EscapeString, // E'...': value is the raw text between the quotes
  NationalString,
  HexString,
  BitString,
  UnicodeString,
  DollarString, // $tag$...$tag$: value is the body, tag the text between the dollars
  Placeholder,  // $1, $, $name
  Op,           // operator characters by longest match: +, <=, <#>, @@, ?, ...
  LParen,
  RParen,
  LBracket,
  RBracket,
  Comma,
  Semicolon,
  Period,
  DoubleColon,
  Colon,
  Eof,
};

struct Token {
  TokKind kind = TokKind::Eof;
  bool quoted = false;        // Word written in double quotes
  bool space_before = false;  // white space or a comment directly before
  Kw kw = Kw::None;           // keyword id of an unquoted Word
  uint32_t pos = 0;           // byte offset of the token's first character
  uint32_t len = 0;           // byte length of the token's source text
  std::string value;          // see TokKind
  std::string tag;            // dollar-quote tag
};

// The tokens of `text`, ending with one Eof token; a malformed string, quoted
// identifier or comment, or a character no token starts with, is an error.
Result<std::vector<Token>, ParseError> tokenize(std::string_view text);

// Whether `c` may appear in an operator token.
constexpr bool is_operator_char(char c) {
  switch (c) {
    case '+': case '-': case '*': case '/': case '<': case '>': case '=': case '~': case '!':
    case '@': case '#': case '%': case '^': case '&': case '|': case '`': case '?':
      return true;
    default:
      return false;
  }
}

}  // namespace dz::sql::parser
