// SQL text entry points: the WITH NO DATA pre-pass, the statement splitter,
// the hand-written REFRESH MATERIALIZED VIEW and REINDEX recognisers, and
// parse_sql / parse_sql_script / parse_expression_sql.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>

#include "json/utf8.hpp"
#include "sql/parser/convert/convert_internal.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/convert/text_scan.hpp"
#include "sql/parser/parser.hpp"

namespace dz::sql {
namespace conv {
namespace {

SqlError parser_error_to_sql_error(const parser::ParseError& e) {
  return SqlError::parse("sql parser error: " + e.display());
}

// Every statement text enters here, so this is where bytes that are not
// UTF-8 stop: past the parse they would become names and TEXT values that
// the store keeps but no later read can decode. The position is counted as
// the tokeniser counts it, in bytes from 1.
R<void> check_utf8_text(std::string_view sql) {
  const std::optional<size_t> bad = json::utf8_error_offset(sql);
  if (!bad) return {};
  size_t line = 1, line_start = 0;
  for (size_t k = 0; k < *bad; ++k) {
    if (sql[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fail(SqlError::parse("SQL text is not valid UTF-8 at Line: " + std::to_string(line) +
                              ", Column: " + std::to_string(*bad - line_start + 1)));
}

SqlError reindex_usage_error() {
  return SqlError::unsupported("REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name");
}

std::string_view strip_trailing_semicolons(std::string_view t) {
  while (!t.empty() && t.back() == ';') t.remove_suffix(1);
  return t;
}

// Unicode letters and digits end the word "reindex" as '_' does.
bool continues_word(std::string_view rest) {
  if (rest.empty()) return false;
  if (rest.front() == '_') return true;
  UChar32 cp = 0;
  int32_t i = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(rest.data()), i, static_cast<int32_t>(rest.size()), cp);
  return cp >= 0 && u_isalnum(cp);
}

R<std::optional<Statement>> preparse_refresh(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  t = trim_unicode_whitespace(strip_trailing_semicolons(t));
  static constexpr std::string_view kPrefix = "refresh materialized view";
  if (t.size() < kPrefix.size() || !iequals_ascii(t.substr(0, kPrefix.size()), kPrefix))
    return std::optional<Statement>();
  std::string lower = lower_ascii(t);
  auto no_name = [] { return fail(SqlError::parse("REFRESH MATERIALIZED VIEW requires a name")); };
  std::string_view rest = trim_leading_whitespace(std::string_view(lower).substr(kPrefix.size()));
  if (rest.empty()) return no_name();
  bool concurrently = false;
  static constexpr std::string_view kWord = "concurrently";
  if (rest.substr(0, kWord.size()) == kWord && rest.size() > kWord.size()) {
    std::string_view after = rest.substr(kWord.size());
    if (trim_leading_whitespace(after).size() != after.size()) {
      concurrently = true;
      rest = trim_leading_whitespace(after);
      if (rest.empty()) return no_name();
    }
  }
  size_t end = 0;
  while (end < rest.size() && leading_whitespace_length(rest.substr(end)) == 0) ++end;
  std::string_view name = rest.substr(0, end);
  while (!name.empty() && (name.front() == ';' || name.front() == '"')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ';' || name.back() == '"')) name.remove_suffix(1);
  if (name.empty()) return no_name();
  return std::optional<Statement>(Statement{RefreshMatviewStmt{std::string(name), concurrently}});
}

R<std::optional<Statement>> preparse_reindex(std::string_view text) {
  std::string_view t = strip_trailing_semicolons(trim_unicode_whitespace(text));
  if (t.size() < 7 || !iequals_ascii(t.substr(0, 7), "reindex") || continues_word(t.substr(7)))
    return std::optional<Statement>();
  auto cursor_or = parser::TokenCursor::open(t);
  if (!cursor_or) return fail(parser_error_to_sql_error(cursor_or.error()));
  parser::TokenCursor& cur = *cursor_or;
  using parser::Kw;
  if (!cur.eat_keyword(Kw::REINDEX)) return fail(parser_error_to_sql_error(cur.expected("REINDEX")));
  if (cur.peek_kind(parser::TokKind::LParen)) return fail(reindex_usage_error());
  Kw keyword = Kw::None;
  for (Kw k : {Kw::TABLE, Kw::INDEX, Kw::DATABASE, Kw::SCHEMA, Kw::SYSTEM}) {
    if (cur.eat_keyword(k)) {
      keyword = k;
      break;
    }
  }
  if (cur.peek_keyword(Kw::CONCURRENTLY)) return fail(reindex_usage_error());
  std::optional<std::string> name;
  parser::Arena arena;
  if (!cur.at_end()) {
    auto n = cur.object_name(arena);
    if (!n) return fail(parser_error_to_sql_error(n.error()));
    name = object_name(*n);
    if (!cur.at_end()) return fail(parser_error_to_sql_error(cur.expected("end of statement")));
  }
  ReindexTarget target;
  switch (keyword) {
    case Kw::None:
      if (name) {
        target.kind = ReindexTarget::Kind::TableOrIndex;
        target.name = *name;
      }
      break;
    case Kw::DATABASE:
      if (name) return fail(reindex_usage_error());
      break;
    case Kw::TABLE: case Kw::INDEX:
      if (!name) return fail(reindex_usage_error());
      target.kind = keyword == Kw::TABLE ? ReindexTarget::Kind::Table : ReindexTarget::Kind::Index;
      target.name = *name;
      break;
    default:
      return fail(reindex_usage_error());
  }
  return std::optional<Statement>(Statement{std::move(target)});
}

R<std::optional<Statement>> preparse_special_statement(std::string_view text) {
  auto refresh = DZ_TRY(preparse_refresh(text));
  if (refresh) return refresh;
  return preparse_reindex(text);
}

R<parser::ParsedStatements> run_parser(std::string_view text) {
  auto parsed = parser::parse_statements_any(text);
  if (!parsed) return fail(parser_error_to_sql_error(parsed.error()));
  return std::move(*parsed);
}

}  // namespace

R<std::vector<Statement>> parse_script(std::string_view sql, bool lenient) {
  PreprocessedText pre = preprocess_sql_text(sql);
  std::vector<Statement> out;
  Conv c;
  for (const auto& [begin, end] : split_statements(pre.text)) {
    std::string_view segment = std::string_view(pre.text).substr(begin, end - begin);
    auto special = DZ_TRY(preparse_special_statement(segment));
    if (special) {
      out.push_back(std::move(*special));
      continue;
    }
    parser::ParsedStatements parsed = DZ_TRY(run_parser(segment));
    for (const Node* n : parsed.statements) out.push_back(DZ_TRY(convert_statement(c, n)));
  }
  if (out.empty()) return fail(SqlError::parse("empty SQL"));
  size_t next_flag = 0;
  for (Statement& s : out) {
    if (s.kind() != Statement::Kind::CreateMaterializedView || next_flag >= pre.no_data_flags.size()) continue;
    std::get<Box<CreateMatviewStmt>>(s.v)->with_data = !pre.no_data_flags[next_flag++];
  }
  for (Statement& s : out) DZ_CHECK(walk_statement(c, s, lenient));
  for (Statement& s : out) apply_written_names(c, s);
  return out;
}

}  // namespace conv

Result<Statement, SqlError> parse_sql(std::string_view sql, bool lenient) {
  using namespace conv;
  DZ_CHECK(check_utf8_text(sql));
  auto special = DZ_TRY(preparse_special_statement(sql));
  if (special) {
    // The recogniser reads only the first statement's words; a second
    // statement after it must not be dropped without a word.
    if (split_statements(sql).size() > 1) return fail(SqlError::unsupported("multiple statements"));
    return std::move(*special);
  }
  PreprocessedText pre = preprocess_sql_text(sql);
  parser::ParsedStatements parsed = DZ_TRY(run_parser(pre.text));
  if (parsed.statements.empty()) return fail(SqlError::parse("empty SQL"));
  if (parsed.statements.size() > 1) return fail(SqlError::unsupported("multiple statements"));
  Conv c;
  Statement s = DZ_TRY(convert_statement(c, parsed.statements[0]));
  if (s.kind() == Statement::Kind::CreateMaterializedView && !pre.no_data_flags.empty())
    std::get<Box<CreateMatviewStmt>>(s.v)->with_data = !pre.no_data_flags[0];
  DZ_CHECK(walk_statement(c, s, lenient));
  apply_written_names(c, s);
  return s;
}

Result<std::vector<Statement>, SqlError> parse_sql_script(std::string_view sql, bool lenient) {
  DZ_CHECK(conv::check_utf8_text(sql));
  return conv::parse_script(sql, lenient);
}

Result<Expr, SqlError> parse_expression_sql(std::string_view text) {
  DZ_CHECK(conv::check_utf8_text(text));
  auto parsed = parser::parse_expression_any(text);
  if (!parsed) return fail(conv::parser_error_to_sql_error(parsed.error()));
  conv::Conv c;
  return conv::convert_expr(c, parsed->expr);
}

}  // namespace dz::sql
