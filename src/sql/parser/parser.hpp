// Entry points of the SQL parser: statement lists and single expressions
// under a dialect, the printer, and a token cursor for hand-written
// recognisers.
//
// Two dialects share one tokeniser and one grammar. The system's own dialect
// (Vantrel) is the PostgreSQL grammar with the operators "<#>", "@?_tz" and
// "@@_tz"; the generic dialect adds foreign productions that exist only so
// that the statement conversion can refuse them by name (TOP, table hints,
// INSERT OR ..., REPLACE INTO, ON DUPLICATE KEY UPDATE, LIMIT a, b, SEMI/ANTI/
// ASOF/GLOBAL joins, wildcard options, BY NAME, ORDER/GROUP BY ALL, QUALIFY,
// PREWHERE, SETTINGS, UPDATE ... LIMIT, DELETE t1, t2 FROM, DELETE ... ORDER BY
// and LIMIT). A text both dialects accept gives the same tree.
//
// Nesting is limited to 4,000 levels: a level per statement, per query and
// per expression entry (parenthesis, prefix operand, right operand, call
// argument, CASE part), so that a thousand nested subqueries, parentheses,
// AND/OR groups or CASE expressions pass. A deeper text, or one that would
// leave the calling thread's stack short of room, fails with the
// recursion-limit condition instead of exhausting the stack.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/parser/parse_error.hpp"
#include "sql/parser/syntax.hpp"
#include "sql/parser/token.hpp"

namespace dz::sql::parser {

enum class Dialect : uint8_t { Vantrel, Generic };

inline constexpr int kMaxNesting = 4000;

struct ParsedStatements {
  Arena arena;
  std::vector<Node*> statements;  // in text order; empty for a text of only ';' and comments
};

struct ParsedExpr {
  Arena arena;
  Node* expr = nullptr;
};

// Parses `;`-separated statements.
Result<ParsedStatements, ParseError> parse_statements(std::string_view sql, Dialect dialect);

// Parses one expression that must reach the end of the text.
Result<ParsedExpr, ParseError> parse_expression(std::string_view sql, Dialect dialect);

// The system's road: the Vantrel dialect first and, when it fails, the
// generic dialect; when both fail, the first failure is the result.
Result<ParsedStatements, ParseError> parse_statements_any(std::string_view sql);
Result<ParsedExpr, ParseError> parse_expression_any(std::string_view sql);

// SQL text for any node; the text parses back to an equal tree.
std::string print_sql(const Node* n);
void print_sql(const Node* n, std::string& out);

// The parts of a Name (or the single part of an Ident) joined with '.', as
// written, without quotes.
std::string object_name_text(const Node* name);

// Reads a token list from the front, for recognisers that parse a few words
// by hand (such as the REINDEX pre-parse).
class TokenCursor {
 public:
  static Result<TokenCursor, ParseError> open(std::string_view sql);

  bool peek_keyword(Kw kw) const;
  bool eat_keyword(Kw kw);
  bool peek_kind(TokKind kind) const;
  bool at_end() const;
  // A possibly dotted name built in `arena`.
  Result<Node*, ParseError> object_name(Arena& arena);
  // "Expected: {what}, found: {token}" at the current token.
  ParseError expected(std::string_view what) const;

 private:
  std::string src_;
  std::vector<Token> tokens_;
  size_t i_ = 0;
};

}  // namespace dz::sql::parser
