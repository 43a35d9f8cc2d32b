// The tokeniser. Its quoting and comment rules are the statement splitter's:
// '...' and "..." end at the first quote not doubled (a backslash escapes
// nothing, also in E'...'), $tag$ bodies end at the same tag, -- comments at
// the line feed and /* */ comments at the first */ (no nesting).
#include <cstdio>

#include "sql/parser/token.hpp"

namespace dz::sql::parser {
namespace {

bool is_ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool is_ident_part(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9') || c == '$'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Result<std::vector<Token>, ParseError> run() {
    std::vector<Token> out;
    out.reserve(s_.size() / 3 + 2);
    bool space = false;
    while (true) {
      // White space and comments.
      while (i_ < s_.size()) {
        if (is_space(s_[i_])) {
          ++i_;
          space = true;
        } else if (starts("--")) {
          while (i_ < s_.size() && s_[i_] != '\n') ++i_;
          space = true;
        } else if (starts("/*")) {
          size_t end = s_.find("*/", i_ + 2);
          if (end == std::string_view::npos) return fail(error_at(i_, "Unterminated block comment"));
          i_ = end + 2;
          space = true;
        } else {
          break;
        }
      }
      Token t;
      t.space_before = space;
      space = false;
      t.pos = static_cast<uint32_t>(i_);
      if (i_ >= s_.size()) {
        t.kind = TokKind::Eof;
        out.push_back(std::move(t));
        return out;
      }
      DZ_CHECK(next(t));
      t.len = static_cast<uint32_t>(i_ - t.pos);
      out.push_back(std::move(t));
    }
  }

 private:
  bool starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }

  ParseError error_at(size_t pos, std::string_view what) const {
    size_t line = 1, col = 1;
    for (size_t k = 0; k < pos && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, " at Line: %zu, Column: %zu", line, col);
    return ParseError::syntax(std::string(what) + buf);
  }

  // A quoted run starting at the opening quote `q`; doubled quotes stay in
  // the body, collapsed into `value` when `collapse` is set.
  Result<void, ParseError> quoted(char q, bool collapse, std::string& value, const char* what) {
    size_t start = i_;
    ++i_;
    while (true) {
      size_t end = s_.find(q, i_);
      if (end == std::string_view::npos) return fail(error_at(start, what));
      value.append(s_.substr(i_, end - i_));
      if (end + 1 < s_.size() && s_[end + 1] == q) {
        value.push_back(q);
        if (!collapse) value.push_back(q);
        i_ = end + 2;
        continue;
      }
      i_ = end + 1;
      return {};
    }
  }

  Result<void, ParseError> next(Token& t) {
    char c = s_[i_];
    auto uc = static_cast<unsigned char>(c);
    // Prefixed strings: E'', N'', X'', B'', U&''.
    if (i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
      TokKind k = TokKind::Eof;
      switch (c) {
        case 'e': case 'E': k = TokKind::EscapeString; break;
        case 'n': case 'N': k = TokKind::NationalString; break;
        case 'x': case 'X': k = TokKind::HexString; break;
        case 'b': case 'B': k = TokKind::BitString; break;
        default: break;
      }
      if (k != TokKind::Eof) {
        t.kind = k;
        ++i_;
        return quoted('\'', false, t.value, "Unterminated string literal");
      }
    }
    if ((c == 'u' || c == 'U') && s_.substr(i_ + 1, 2) == "&'") {
      t.kind = TokKind::UnicodeString;
      i_ += 2;
      return quoted('\'', false, t.value, "Unterminated string literal");
    }
    if (is_ident_start(uc)) {
      size_t start = i_;
      while (i_ < s_.size() && is_ident_part(static_cast<unsigned char>(s_[i_]))) ++i_;
      t.kind = TokKind::Word;
      t.value.assign(s_.substr(start, i_ - start));
      t.kw = keyword_of(t.value);
      return {};
    }
    if (is_digit(c) || (c == '.' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) {
      size_t start = i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      if (i_ < s_.size() && s_[i_] == '.' && !(i_ + 1 < s_.size() && s_[i_ + 1] == '.')) {
        ++i_;
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      }
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        size_t k = i_ + 1;
        if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
        if (k < s_.size() && is_digit(s_[k])) {
          while (k < s_.size() && is_digit(s_[k])) ++k;
          i_ = k;
        }
      }
      t.kind = TokKind::Number;
      t.value.assign(s_.substr(start, i_ - start));
      return {};
    }
    switch (c) {
      case '\'':
        t.kind = TokKind::String;
        return quoted('\'', true, t.value, "Unterminated string literal");
      case '"':
        t.kind = TokKind::Word;
        t.quoted = true;
        return quoted('"', true, t.value, "Unterminated quoted identifier");
      case '$': {
        size_t k = i_ + 1;
        while (k < s_.size() && is_tag_char(s_[k])) ++k;
        if (k < s_.size() && s_[k] == '$') {
          std::string_view tag = s_.substr(i_, k + 1 - i_);  // $tag$
          size_t body = k + 1;
          size_t end = s_.find(tag, body);
          if (end == std::string_view::npos) return fail(error_at(i_, "Unterminated dollar-quoted string"));
          t.kind = TokKind::DollarString;
          t.tag.assign(tag.substr(1, tag.size() - 2));
          t.value.assign(s_.substr(body, end - body));
          i_ = end + tag.size();
          return {};
        }
        t.kind = TokKind::Placeholder;
        t.value.assign(s_.substr(i_, k - i_));
        i_ = k;
        return {};
      }
      case '(': t.kind = TokKind::LParen; ++i_; return {};
      case ')': t.kind = TokKind::RParen; ++i_; return {};
      case '[': t.kind = TokKind::LBracket; ++i_; return {};
      case ']': t.kind = TokKind::RBracket; ++i_; return {};
      case ',': t.kind = TokKind::Comma; ++i_; return {};
      case ';': t.kind = TokKind::Semicolon; ++i_; return {};
      case '.': t.kind = TokKind::Period; ++i_; return {};
      case ':':
        if (starts("::")) {
          t.kind = TokKind::DoubleColon;
          i_ += 2;
        } else {
          t.kind = TokKind::Colon;
          ++i_;
        }
        return {};
      default:
        break;
    }
    if (is_operator_char(c)) {
      size_t start = i_;
      size_t k = i_;
      while (k < s_.size() && is_operator_char(s_[k])) {
        // A comment start ends the operator (not at its first character,
        // where the comment was already taken).
        if (k > start && k + 1 < s_.size() &&
            ((s_[k] == '-' && s_[k + 1] == '-') || (s_[k] == '/' && s_[k + 1] == '*')))
          break;
        ++k;
      }
      size_t len = k - start;
      // A multi-character operator does not end in + or - unless it holds a
      // character that only operators of their own use; so a=-1 is = - 1.
      if (len > 1) {
        bool special = false;
        for (size_t m = start; m < start + len; ++m) {
          switch (s_[m]) {
            case '~': case '!': case '@': case '#': case '%': case '^': case '&': case '|': case '`': case '?':
              special = true;
              break;
            default:
              break;
          }
        }
        if (!special)
          while (len > 1 && (s_[start + len - 1] == '+' || s_[start + len - 1] == '-')) --len;
      }
      t.kind = TokKind::Op;
      t.value.assign(s_.substr(start, len));
      i_ = start + len;
      return {};
    }
    char what[64];
    std::snprintf(what, sizeof what, "Unexpected character '%c'", c);
    return fail(error_at(i_, what));
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<std::vector<Token>, ParseError> tokenize(std::string_view text) { return Lexer(text).run(); }

}  // namespace dz::sql::parser
