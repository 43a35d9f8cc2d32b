#include "sql/parser/parser.hpp"

#include "sql/parser/parser_impl.hpp"

namespace dz::sql::parser {

Result<ParsedStatements, ParseError> parse_statements(std::string_view sql, Dialect dialect) {
  auto tokens = DZ_TRY(tokenize(sql));
  ParsedStatements out;
  Parser p(sql, std::move(tokens), out.arena, dialect);
  out.statements = DZ_TRY(p.statement_list());
  return out;
}

Result<ParsedExpr, ParseError> parse_expression(std::string_view sql, Dialect dialect) {
  auto tokens = DZ_TRY(tokenize(sql));
  ParsedExpr out;
  Parser p(sql, std::move(tokens), out.arena, dialect);
  out.expr = DZ_TRY(p.single_expression());
  return out;
}

Result<ParsedStatements, ParseError> parse_statements_any(std::string_view sql) {
  auto first = parse_statements(sql, Dialect::Vantrel);
  if (first) return first;
  auto second = parse_statements(sql, Dialect::Generic);
  if (second) return second;
  return first;
}

Result<ParsedExpr, ParseError> parse_expression_any(std::string_view sql) {
  auto first = parse_expression(sql, Dialect::Vantrel);
  if (first) return first;
  auto second = parse_expression(sql, Dialect::Generic);
  if (second) return second;
  return first;
}

std::string object_name_text(const Node* name) {
  if (!name) return {};
  if (name->kind == NodeKind::Ident) return name->text;
  std::string out;
  for (const Node* part : name->kids) {
    if (!out.empty()) out += '.';
    out += part->text;
  }
  return out;
}

Result<TokenCursor, ParseError> TokenCursor::open(std::string_view sql) {
  TokenCursor c;
  c.src_.assign(sql);
  c.tokens_ = DZ_TRY(tokenize(c.src_));
  return c;
}

bool TokenCursor::peek_keyword(Kw kw) const {
  const Token& t = tokens_[i_];
  return t.kind == TokKind::Word && !t.quoted && t.kw == kw;
}

bool TokenCursor::eat_keyword(Kw kw) {
  if (!peek_keyword(kw)) return false;
  ++i_;
  return true;
}

bool TokenCursor::peek_kind(TokKind kind) const { return tokens_[i_].kind == kind; }

bool TokenCursor::at_end() const { return tokens_[i_].kind == TokKind::Eof; }

Result<Node*, ParseError> TokenCursor::object_name(Arena& arena) {
  Parser p(src_, tokens_, arena, Dialect::Vantrel);
  p.i_ = i_;
  Node* n = DZ_TRY(p.object_name());
  i_ = p.i_;
  return n;
}

ParseError TokenCursor::expected(std::string_view what) const {
  Arena scratch;
  Parser p(src_, tokens_, scratch, Dialect::Vantrel);
  p.i_ = i_;
  return p.expected(what);
}

}  // namespace dz::sql::parser
