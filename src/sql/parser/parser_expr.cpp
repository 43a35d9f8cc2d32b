// Expressions: precedence climbing over the binding strengths in
// parser_impl.hpp, with the special call forms of the PostgreSQL grammar.
#include <cstdio>

#include "sql/parser/parser_impl.hpp"

namespace dz::sql::parser {
namespace {

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto x : list)
    if (s == x) return true;
  return false;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

// Words that name a field of an INTERVAL literal.
bool is_interval_field(const Token& t) {
  if (t.kind != TokKind::Word || t.quoted) return false;
  for (std::string_view f : {"YEAR", "YEARS", "MONTH", "MONTHS", "WEEK", "WEEKS", "DAY", "DAYS", "HOUR", "HOURS",
                             "MINUTE", "MINUTES", "SECOND", "SECONDS", "MILLISECOND", "MILLISECONDS", "MICROSECOND",
                             "MICROSECONDS", "QUARTER", "DECADE", "CENTURY", "MILLENNIUM"})
    if (iequals(t.value, f)) return true;
  return false;
}

// Reserved words of the PostgreSQL grammar: never a bare column reference.
bool is_reserved(Kw kw) {
  switch (kw) {
    case Kw::ALL: case Kw::ANALYSE: case Kw::ANALYZE: case Kw::AND: case Kw::ANY: case Kw::AS: case Kw::ASC:
    case Kw::ASYMMETRIC: case Kw::BOTH: case Kw::CHECK: case Kw::COLLATE: case Kw::COLUMN: case Kw::CONSTRAINT:
    case Kw::CREATE: case Kw::DEFAULT: case Kw::DEFERRABLE: case Kw::DESC: case Kw::DISTINCT: case Kw::DO:
    case Kw::ELSE: case Kw::END: case Kw::EXCEPT: case Kw::FETCH: case Kw::FOR: case Kw::FOREIGN: case Kw::FROM:
    case Kw::GRANT: case Kw::GROUP: case Kw::HAVING: case Kw::IN: case Kw::INITIALLY: case Kw::INTERSECT:
    case Kw::INTO: case Kw::LATERAL: case Kw::LEADING: case Kw::LIMIT: case Kw::OFFSET: case Kw::ON:
    case Kw::ONLY: case Kw::OR: case Kw::ORDER: case Kw::PLACING: case Kw::PRIMARY: case Kw::REFERENCES:
    case Kw::RETURNING: case Kw::SELECT: case Kw::SOME: case Kw::SYMMETRIC: case Kw::TABLE: case Kw::THEN:
    case Kw::TO: case Kw::TRAILING: case Kw::UNION: case Kw::UNIQUE: case Kw::USING: case Kw::VARIADIC:
    case Kw::WHEN: case Kw::WHERE: case Kw::WINDOW: case Kw::WITH: case Kw::EXISTS: case Kw::INTERVAL:
    case Kw::STRUCT: case Kw::TRIM:
      return true;
    default:
      return false;
  }
}

bool is_no_paren_function(Kw kw) {
  switch (kw) {
    case Kw::CURRENT_DATE: case Kw::CURRENT_TIME: case Kw::CURRENT_TIMESTAMP: case Kw::LOCALTIME:
    case Kw::LOCALTIMESTAMP: case Kw::CURRENT_USER: case Kw::SESSION_USER: case Kw::USER: case Kw::CURRENT_ROLE:
    case Kw::CURRENT_CATALOG: case Kw::CURRENT_SCHEMA:
      return true;
    default:
      return false;
  }
}

bool is_string_token(TokKind k) {
  switch (k) {
    case TokKind::String: case TokKind::EscapeString: case TokKind::NationalString: case TokKind::HexString:
    case TokKind::BitString: case TokKind::UnicodeString: case TokKind::DollarString:
      return true;
    default:
      return false;
  }
}

}  // namespace

int operator_precedence(std::string_view op) {
  if (one_of(op, {"=", "==", "<>", "!=", "<", ">", "<=", ">=", "<=>", "~", "~*", "!~", "!~*", "~~", "~~*", "!~~",
                  "!~~*"}))
    return prec::kCmp;
  if (op == "+" || op == "-") return prec::kPlus;
  if (op == "*" || op == "/" || op == "%") return prec::kMul;
  if (op == "^") return prec::kPow;
  return prec::kPgOther;
}

bool is_prefix_operator(std::string_view op) {
  return one_of(op, {"-", "+", "~", "|/", "||/", "!!", "!", "@", "#", "@-@", "@@", "?-", "?|", "?-|"});
}

// ---- token helpers ----

std::string Parser::token_text(const Token& t) const {
  if (t.kind == TokKind::Eof) return "EOF";
  return std::string(src_.substr(t.pos, t.len));
}

ParseError Parser::expected_at(std::string_view what, const Token& t) const {
  size_t line = 1, col = 1;
  for (size_t k = 0; k < t.pos && k < src_.size(); ++k) {
    if (src_[k] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  char where[64];
  std::snprintf(where, sizeof where, " at Line: %zu, Column: %zu", line, col);
  return ParseError::syntax("Expected: " + std::string(what) + ", found: " + token_text(t) + where);
}

ParseError Parser::expected(std::string_view what) const { return expected_at(what, peek()); }

Result<void, ParseError> Parser::expect_kw(Kw kw) {
  if (eat_kw(kw)) return {};
  return fail(expected(keyword_text(kw)));
}

Result<void, ParseError> Parser::expect(TokKind kind, std::string_view what) {
  if (eat(kind)) return {};
  return fail(expected(what));
}

Parser::R Parser::ident() {
  const Token& t = peek();
  if (t.kind != TokKind::Word) return fail(expected("identifier"));
  Node* n = make(NodeKind::Ident, t.value, t.quoted ? flag::kQuoted : 0);
  next();
  return n;
}

Parser::R Parser::object_name() {
  Node* name = make(NodeKind::Name);
  do {
    name->kids.push_back(DZ_TRY(ident()));
  } while (is(TokKind::Period) && is(TokKind::Word, 1) && eat(TokKind::Period));
  return name;
}

Parser::R Parser::string_token() {
  const Token& t = peek();
  StrKind k;
  switch (t.kind) {
    case TokKind::String: k = StrKind::Plain; break;
    case TokKind::EscapeString: k = StrKind::Escape; break;
    case TokKind::NationalString: k = StrKind::National; break;
    case TokKind::HexString: k = StrKind::Hex; break;
    case TokKind::BitString: k = StrKind::Bit; break;
    case TokKind::UnicodeString: k = StrKind::Unicode; break;
    case TokKind::DollarString: k = StrKind::Dollar; break;
    default: return fail(expected("a string literal"));
  }
  Node* n = make(NodeKind::String, t.value, static_cast<uint32_t>(k) << kStrKindShift);
  if (k == StrKind::Dollar) n->kids.push_back(arena_.make(NodeKind::Ident, t.tag));
  next();
  return n;
}

// ---- precedence climbing ----

Parser::R Parser::single_expression() {
  Node* e = DZ_TRY(expr(0));
  if (!is(TokKind::Eof)) return fail(expected("end of input"));
  return e;
}

Parser::R Parser::expr(int min_prec) {
  DZ_NEST();
  Node* left = DZ_TRY(prefix());
  // Operator chains (a + b + c ...) grow to the left without limit; the
  // other infix forms (IS, ::, [], COLLATE, BETWEEN, ...) nest their left
  // operand like a parenthesis and count against the budget.
  int nested = 0;
  while (true) {
    int p = next_precedence();
    if (p == 0 || p <= min_prec) break;
    left = DZ_TRY(infix(left, p));
    if (left->kind != NodeKind::Binary && depth_ + ++nested > kMaxNesting)
      return fail(ParseError::recursion_limit());
  }
  return left;
}

int Parser::next_precedence() const {
  const Token& t = peek();
  switch (t.kind) {
    case TokKind::Op:
      return operator_precedence(t.value);
    case TokKind::DoubleColon:
      return prec::kCast;
    case TokKind::LBracket:
      return prec::kSubscript;
    case TokKind::Period:
      return prec::kDot;
    case TokKind::Word:
      if (t.quoted) return 0;
      switch (t.kw) {
        case Kw::OR: return prec::kOr;
        case Kw::AND: return prec::kAnd;
        case Kw::XOR: return prec::kXor;
        case Kw::DIV: return prec::kMul;
        case Kw::IS: case Kw::ISNULL: case Kw::NOTNULL: return prec::kIs;
        case Kw::NOT:
          if (is_kw(Kw::BETWEEN, 1) || is_kw(Kw::ILIKE, 1) || is_kw(Kw::IN, 1) || is_kw(Kw::LIKE, 1) ||
              is_kw(Kw::SIMILAR, 1) || is_kw(Kw::REGEXP, 1) || is_kw(Kw::RLIKE, 1))
            return prec::kLike;
          if (is_kw(Kw::NULL_, 1) && !in_column_def_) return prec::kIs;
          return 0;
        case Kw::BETWEEN: case Kw::ILIKE: case Kw::IN: case Kw::LIKE: case Kw::SIMILAR: case Kw::REGEXP:
        case Kw::RLIKE: case Kw::OPERATOR: case Kw::OVERLAPS:
          return prec::kLike;
        case Kw::AT:
          return is_kw(Kw::TIME, 1) && is_kw(Kw::ZONE, 2) ? prec::kAtTz : 0;
        case Kw::COLLATE:
          return in_column_def_ ? 0 : prec::kCollate;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

Parser::R Parser::infix(Node* left, int p) {
  const Token& t = peek();
  uint32_t pos = t.pos;
  if (t.kind == TokKind::Op) {
    std::string op = t.value;
    next();
    uint32_t flags = 0;
    // The dialect's own operators: "< #>" (two tokens, binding like "<"),
    // and "@?" / "@@" followed by the word _tz.
    if (op == "<" && is_op("#>")) {
      next();
      op = "<#>";
      flags |= flag::kSpaced;
    } else if ((op == "@?" || op == "@@") && is(TokKind::Word) && !peek().quoted && peek().value == "_tz") {
      next();
      op += "_tz";
    }
    if ((is_kw(Kw::ANY) || is_kw(Kw::SOME) || is_kw(Kw::ALL)) && is(TokKind::LParen, 1)) {
      if (is_kw(Kw::ALL)) flags |= flag::kAll;
      if (is_kw(Kw::SOME)) flags |= flag::kSome;
      next();
      next();
      Node* n = make(NodeKind::Quantified, op, flags);
      n->pos = pos;
      Node* right;
      if (starts_query()) {
        right = DZ_TRY(query());
      } else {
        right = DZ_TRY(expr(0));
      }
      DZ_CHECK(expect(TokKind::RParen, ")"));
      n->kids = {left, right};
      return n;
    }
    Node* right = DZ_TRY(expr(p));
    Node* n = make(NodeKind::Binary, op, flags);
    n->pos = pos;
    n->kids = {left, right};
    return n;
  }
  if (t.kind == TokKind::DoubleColon) {
    next();
    Node* type = DZ_TRY(data_type());
    Node* n = make(NodeKind::Cast, "::");
    n->pos = pos;
    n->kids = {left, type, nullptr};
    return n;
  }
  if (t.kind == TokKind::LBracket) {
    next();
    Node* n = make(NodeKind::Subscript);
    n->pos = pos;
    Node* lower = nullptr;
    if (!is(TokKind::Colon)) lower = DZ_TRY(expr(0));
    n->kids = {left, lower};
    if (eat(TokKind::Colon)) {
      n->flags |= flag::kSlice;
      Node* upper = nullptr;
      if (!is(TokKind::RBracket)) upper = DZ_TRY(expr(0));
      n->kids.push_back(upper);
    } else if (!lower) {
      return fail(expected("an expression"));
    }
    DZ_CHECK(expect(TokKind::RBracket, "]"));
    return n;
  }
  if (t.kind == TokKind::Period) {
    if (left->kind != NodeKind::Nested) return fail(expected("an operator"));
    next();
    if (eat_op("*")) {
      Node* n = make(NodeKind::QualifiedWildcard);
      n->pos = pos;
      n->kids = {left};
      return n;
    }
    Node* field = DZ_TRY(ident());
    Node* n = make(NodeKind::FieldAccess);
    n->pos = pos;
    n->kids = {left, field};
    return n;
  }
  // Keyword operators.
  Kw kw = t.kw;
  next();
  auto binary = [&](std::string op) -> R {
    Node* right = DZ_TRY(expr(p));
    Node* n = make(NodeKind::Binary, std::move(op));
    n->pos = pos;
    n->kids = {left, right};
    return n;
  };
  switch (kw) {
    case Kw::AND: return binary("AND");
    case Kw::OR: return binary("OR");
    case Kw::XOR: return binary("XOR");
    case Kw::DIV: return binary("DIV");
    case Kw::OVERLAPS: return binary("OVERLAPS");
    case Kw::OPERATOR: {
      // OPERATOR(schema.op)
      DZ_CHECK(expect(TokKind::LParen, "("));
      std::string text = "OPERATOR(";
      while (is(TokKind::Word) && is(TokKind::Period, 1)) {
        text += peek().value;
        text += '.';
        next();
        next();
      }
      if (!is(TokKind::Op)) return fail(expected("an operator"));
      text += peek().value;
      next();
      DZ_CHECK(expect(TokKind::RParen, ")"));
      text += ')';
      return binary(std::move(text));
    }
    case Kw::ISNULL:
    case Kw::NOTNULL: {
      Node* n = make(NodeKind::IsTest, kw == Kw::ISNULL ? "NULL" : "NOT NULL", flag::kPostfix | flag::kSpecial);
      n->pos = pos;
      n->kids = {left, nullptr};
      return n;
    }
    case Kw::IS: {
      bool neg = eat_kw(Kw::NOT);
      std::string test;
      Node* right = nullptr;
      if (eat_kw(Kw::NULL_)) {
        test = "NULL";
      } else if (eat_kw(Kw::TRUE)) {
        test = "TRUE";
      } else if (eat_kw(Kw::FALSE)) {
        test = "FALSE";
      } else if (eat_kw(Kw::UNKNOWN)) {
        test = "UNKNOWN";
      } else if (eat_kw(Kw::NORMALIZED)) {
        test = "NORMALIZED";
      } else if (eat_kws({Kw::DISTINCT, Kw::FROM})) {
        test = "DISTINCT FROM";
        right = DZ_TRY(expr(prec::kIs));
      } else {
        return fail(expected("NULL, NOT NULL, TRUE, FALSE, UNKNOWN, DISTINCT FROM or NORMALIZED after IS"));
      }
      Node* n = make(NodeKind::IsTest, neg ? "NOT " + test : test);
      n->pos = pos;
      n->kids = {left, right};
      return n;
    }
    case Kw::AT: {
      next();  // TIME
      next();  // ZONE
      Node* zone = DZ_TRY(expr(prec::kAtTz));
      Node* n = make(NodeKind::AtTimeZone);
      n->pos = pos;
      n->kids = {left, zone};
      return n;
    }
    case Kw::COLLATE: {
      Node* name = DZ_TRY(object_name());
      Node* n = make(NodeKind::Collate);
      n->pos = pos;
      n->kids = {left, name};
      return n;
    }
    default:
      break;
  }
  bool negated = false;
  if (kw == Kw::NOT) {
    negated = true;
    if (eat_kw(Kw::NULL_)) {
      Node* n = make(NodeKind::IsTest, "NOT NULL", flag::kPostfix);
      n->pos = pos;
      n->kids = {left, nullptr};
      return n;
    }
    kw = peek().kw;
    next();
  }
  uint32_t neg = negated ? flag::kNegated : 0;
  if (kw == Kw::IN) {
    DZ_CHECK(expect(TokKind::LParen, "("));
    Node* n;
    if (starts_query()) {
      n = make(NodeKind::InSubquery, {}, neg);
      Node* q = DZ_TRY(query());
      n->kids = {left, q};
    } else {
      n = make(NodeKind::InList, {}, neg);
      n->kids.push_back(left);
      do {
        n->kids.push_back(DZ_TRY(expr(0)));
      } while (eat(TokKind::Comma));
    }
    n->pos = pos;
    DZ_CHECK(expect(TokKind::RParen, ")"));
    return n;
  }
  if (kw == Kw::BETWEEN) {
    uint32_t f = neg;
    if (eat_kw(Kw::SYMMETRIC)) f |= flag::kSymmetric;
    Node* low = DZ_TRY(expr(prec::kLike));
    DZ_CHECK(expect_kw(Kw::AND));
    Node* high = DZ_TRY(expr(prec::kLike));
    Node* n = make(NodeKind::Between, {}, f);
    n->pos = pos;
    n->kids = {left, low, high};
    return n;
  }
  std::string like;
  switch (kw) {
    case Kw::LIKE: like = "LIKE"; break;
    case Kw::ILIKE: like = "ILIKE"; break;
    case Kw::RLIKE: like = "RLIKE"; break;
    case Kw::REGEXP: like = "REGEXP"; break;
    case Kw::SIMILAR:
      DZ_CHECK(expect_kw(Kw::TO));
      like = "SIMILAR TO";
      break;
    default:
      return fail(expected_at("an operator", toks_[i_ > 0 ? i_ - 1 : 0]));
  }
  uint32_t f = neg;
  if (like != "SIMILAR TO" && is_kw(Kw::ANY) && is(TokKind::LParen, 1)) {
    next();
    f |= flag::kAny;
  }
  Node* pattern = DZ_TRY(expr(prec::kLike));
  Node* escape = nullptr;
  if (eat_kw(Kw::ESCAPE)) escape = DZ_TRY(expr(prec::kLike));
  Node* n = make(NodeKind::Like, like, f);
  n->pos = pos;
  n->kids = {left, pattern, escape};
  return n;
}

// ---- operands ----

Parser::R Parser::prefix() {
  const Token& t = peek();
  uint32_t pos = t.pos;
  switch (t.kind) {
    case TokKind::Number: {
      Node* n = make(NodeKind::Number, t.value);
      next();
      return n;
    }
    case TokKind::String: case TokKind::EscapeString: case TokKind::NationalString: case TokKind::HexString:
    case TokKind::BitString: case TokKind::UnicodeString: case TokKind::DollarString:
      return string_token();
    case TokKind::Placeholder: {
      Node* n = make(NodeKind::Placeholder, t.value);
      next();
      return n;
    }
    case TokKind::Op: {
      if (t.value == "?") {
        Node* n = make(NodeKind::Placeholder, "?");
        next();
        return n;
      }
      if (!is_prefix_operator(t.value)) return fail(expected("an expression"));
      std::string op = t.value;
      next();
      Node* operand = DZ_TRY(expr(op == "-" || op == "+" ? prec::kMul : prec::kPlus));
      Node* n = make(NodeKind::Unary, op);
      n->pos = pos;
      n->kids = {operand};
      return n;
    }
    case TokKind::LParen: {
      next();
      if (starts_query()) {
        Node* q = DZ_TRY(query());
        DZ_CHECK(expect(TokKind::RParen, ")"));
        Node* n = make(NodeKind::Subquery);
        n->pos = pos;
        n->kids = {q};
        return n;
      }
      bool saved = in_column_def_;
      in_column_def_ = false;
      Node* first = DZ_TRY(expr(0));
      Node* n;
      if (is(TokKind::Comma)) {
        n = make(NodeKind::Tuple);
        n->kids.push_back(first);
        while (eat(TokKind::Comma)) n->kids.push_back(DZ_TRY(expr(0)));
      } else {
        n = make(NodeKind::Nested);
        n->kids = {first};
      }
      in_column_def_ = saved;
      n->pos = pos;
      DZ_CHECK(expect(TokKind::RParen, ")"));
      return n;
    }
    case TokKind::LBracket: {
      next();
      Node* n = make(NodeKind::Array);
      n->pos = pos;
      if (!is(TokKind::RBracket)) {
        do {
          n->kids.push_back(DZ_TRY(expr(0)));
        } while (eat(TokKind::Comma));
      }
      DZ_CHECK(expect(TokKind::RBracket, "]"));
      return n;
    }
    case TokKind::Word:
      break;
    default:
      return fail(expected("an expression"));
  }
  // Words.
  if (!t.quoted) {
    Kw kw = t.kw;
    bool call = is(TokKind::LParen, 1);
    switch (kw) {
      case Kw::TRUE: case Kw::FALSE: {
        Node* n = make(NodeKind::Bool, kw == Kw::TRUE ? "TRUE" : "FALSE");
        next();
        return n;
      }
      case Kw::NULL_: {
        Node* n = make(NodeKind::Null);
        next();
        return n;
      }
      case Kw::CASE:
        return case_expr();
      case Kw::NOT: {
        next();
        if (is_kw(Kw::EXISTS) && is(TokKind::LParen, 1)) {
          next();
          next();
          Node* q = DZ_TRY(query());
          DZ_CHECK(expect(TokKind::RParen, ")"));
          Node* n = make(NodeKind::Exists, {}, flag::kNegated);
          n->pos = pos;
          n->kids = {q};
          return n;
        }
        Node* operand = DZ_TRY(expr(prec::kNot));
        Node* n = make(NodeKind::Unary, "NOT");
        n->pos = pos;
        n->kids = {operand};
        return n;
      }
      case Kw::EXISTS:
        if (call) {
          next();
          next();
          Node* q = DZ_TRY(query());
          DZ_CHECK(expect(TokKind::RParen, ")"));
          Node* n = make(NodeKind::Exists);
          n->pos = pos;
          n->kids = {q};
          return n;
        }
        break;
      case Kw::INTERVAL:
        return interval();
      case Kw::CAST: case Kw::TRY_CAST: case Kw::SAFE_CAST: case Kw::EXTRACT: case Kw::CEIL: case Kw::FLOOR:
      case Kw::POSITION: case Kw::SUBSTRING: case Kw::TRIM: case Kw::OVERLAY:
        if (call) return special_call(kw);
        break;
      case Kw::ARRAY:
        if (is(TokKind::LBracket, 1)) {
          next();
          next();
          Node* n = make(NodeKind::Array, {}, flag::kNamed);
          n->pos = pos;
          if (!is(TokKind::RBracket)) {
            do {
              n->kids.push_back(DZ_TRY(expr(0)));
            } while (eat(TokKind::Comma));
          }
          DZ_CHECK(expect(TokKind::RBracket, "]"));
          return n;
        }
        if (call) {
          Node* name = DZ_TRY(object_name());
          return function_call(name);
        }
        break;
      case Kw::GROUPING:
        if (is_kw(Kw::SETS, 1) && is(TokKind::LParen, 2)) {
          next();
          next();
          return paren_expr_list(NodeKind::GroupingSets);
        }
        break;
      case Kw::CUBE: case Kw::ROLLUP:
        if (call) {
          next();
          return paren_expr_list(kw == Kw::CUBE ? NodeKind::Cube : NodeKind::Rollup);
        }
        break;
      default:
        break;
    }
    if (is_no_paren_function(kw) && !call) {
      Node* name = make(NodeKind::Name);
      name->kids.push_back(DZ_TRY(ident()));
      Node* n = make(NodeKind::Function);
      n->pos = pos;
      n->kids = {name, nullptr, nullptr, nullptr, nullptr};
      return n;
    }
    if (is_reserved(kw) && !is_no_paren_function(kw)) return fail(expected("an expression"));
    // A type name followed by a string: DATE '2024-01-01', VARCHAR(3) 'x'.
    if (typed_string_ahead()) {
      size_t save = i_;
      auto type = data_type();
      if (type && is_string_token(peek().kind)) {
        Node* str = DZ_TRY(string_token());
        Node* n = make(NodeKind::TypedString);
        n->pos = pos;
        n->kids = {*type, str};
        return n;
      }
      i_ = save;
    }
  }
  // Names, qualified names, wildcards and calls.
  std::vector<Node*> parts;
  parts.push_back(DZ_TRY(ident()));
  while (is(TokKind::Period)) {
    if (is_op("*", 1)) {
      next();
      next();
      Node* name = make(NodeKind::Name);
      name->kids = std::move(parts);
      Node* n = make(NodeKind::QualifiedWildcard);
      n->pos = pos;
      n->kids = {name};
      return n;
    }
    if (!is(TokKind::Word, 1)) break;
    next();
    parts.push_back(DZ_TRY(ident()));
  }
  if (is(TokKind::LParen)) {
    Node* name = make(NodeKind::Name);
    name->pos = pos;
    name->kids = std::move(parts);
    return function_call(name);
  }
  if (parts.size() == 1) return parts[0];
  Node* n = make(NodeKind::CompoundIdent);
  n->pos = pos;
  n->kids = std::move(parts);
  return n;
}

// Whether the tokens ahead read as a type name followed by a string: a word,
// further words of a multi-word type, parenthesised modifiers, [] suffixes.
// Decided on the tokens alone, before anything is built.
bool Parser::typed_string_ahead() const {
  size_t k = 1;
  while (is(TokKind::Word, k) && !peek(k).quoted &&
         (is_kw(Kw::PRECISION, k) || is_kw(Kw::VARYING, k) || is_kw(Kw::WITH, k) || is_kw(Kw::WITHOUT, k) ||
          is_kw(Kw::TIME, k) || is_kw(Kw::ZONE, k)))
    ++k;
  if (is(TokKind::LParen, k)) {
    ++k;
    while (!is(TokKind::RParen, k)) {
      TokKind t = peek(k).kind;
      if (t != TokKind::Number && t != TokKind::String && t != TokKind::Word && t != TokKind::Comma &&
          !(t == TokKind::Op && (peek(k).value == "-" || peek(k).value == "+")))
        return false;
      ++k;
    }
    ++k;
    while (is(TokKind::Word, k) && !peek(k).quoted &&
           (is_kw(Kw::WITH, k) || is_kw(Kw::WITHOUT, k) || is_kw(Kw::TIME, k) || is_kw(Kw::ZONE, k)))
      ++k;
  }
  while (is(TokKind::LBracket, k) && is(TokKind::RBracket, k + 1)) k += 2;
  return is_string_token(peek(k).kind);
}

Parser::R Parser::paren_expr_list(NodeKind kind) {
  Node* n = make(kind);
  DZ_CHECK(expect(TokKind::LParen, "("));
  do {
    if (is(TokKind::LParen) && is(TokKind::RParen, 1)) {
      next();
      next();
      n->kids.push_back(make(NodeKind::Tuple));
      continue;
    }
    n->kids.push_back(DZ_TRY(expr(0)));
  } while (eat(TokKind::Comma));
  DZ_CHECK(expect(TokKind::RParen, ")"));
  return n;
}

Parser::R Parser::case_expr() {
  Node* n = make(NodeKind::Case);
  next();  // CASE
  Node* operand = nullptr;
  if (!is_kw(Kw::WHEN)) operand = DZ_TRY(expr(0));
  n->kids = {operand, nullptr};
  if (!is_kw(Kw::WHEN)) return fail(expected("WHEN"));
  while (eat_kw(Kw::WHEN)) {
    n->kids.push_back(DZ_TRY(expr(0)));
    DZ_CHECK(expect_kw(Kw::THEN));
    n->kids.push_back(DZ_TRY(expr(0)));
  }
  if (eat_kw(Kw::ELSE)) n->kids[1] = DZ_TRY(expr(0));
  DZ_CHECK(expect_kw(Kw::END));
  return n;
}

Parser::R Parser::interval() {
  Node* n = make(NodeKind::Interval);
  next();  // INTERVAL
  Node* value;
  {
    DZ_NEST();
    value = DZ_TRY(prefix());
  }
  n->kids = {value, nullptr, nullptr, nullptr, nullptr};
  if (is_interval_field(peek())) {
    n->kids[1] = arena_.make(NodeKind::Ident, upper(peek().value));
    next();
    if (is(TokKind::LParen) && is(TokKind::Number, 1) && is(TokKind::RParen, 2)) {
      next();
      n->kids[2] = arena_.make(NodeKind::Number, peek().value);
      next();
      next();
    }
    if (is_kw(Kw::TO) && is_interval_field(peek(1))) {
      next();
      n->kids[3] = arena_.make(NodeKind::Ident, upper(peek().value));
      next();
      if (is(TokKind::LParen) && is(TokKind::Number, 1) && is(TokKind::RParen, 2)) {
        next();
        n->kids[4] = arena_.make(NodeKind::Number, peek().value);
        next();
        next();
      }
    }
  }
  return n;
}

Parser::R Parser::special_call(Kw kw) {
  uint32_t pos = peek().pos;
  std::string word = upper(peek().value);
  next();
  next();  // (
  Node* n = nullptr;
  switch (kw) {
    case Kw::CAST: case Kw::TRY_CAST: case Kw::SAFE_CAST: {
      Node* e = DZ_TRY(expr(0));
      DZ_CHECK(expect_kw(Kw::AS));
      Node* type = DZ_TRY(data_type());
      Node* format = nullptr;
      if (eat_kw(Kw::FORMAT)) format = DZ_TRY(expr(0));
      n = make(NodeKind::Cast, word);
      n->kids = {e, type, format};
      break;
    }
    case Kw::EXTRACT: {
      Node* field;
      if (is(TokKind::Word)) {
        field = DZ_TRY(ident());
      } else {
        field = DZ_TRY(string_token());
      }
      DZ_CHECK(expect_kw(Kw::FROM));
      Node* e = DZ_TRY(expr(0));
      n = make(NodeKind::Extract);
      n->kids = {field, e};
      break;
    }
    case Kw::CEIL: case Kw::FLOOR: {
      Node* e = DZ_TRY(expr(0));
      n = make(NodeKind::CeilFloor, word);
      n->kids = {e, nullptr, nullptr};
      if (eat_kw(Kw::TO)) {
        n->kids[1] = DZ_TRY(ident());
      } else if (eat(TokKind::Comma)) {
        n->kids[2] = DZ_TRY(expr(0));
      }
      break;
    }
    case Kw::POSITION: {
      Node* needle = DZ_TRY(expr(prec::kLike));
      DZ_CHECK(expect_kw(Kw::IN));
      Node* hay = DZ_TRY(expr(0));
      n = make(NodeKind::Position);
      n->kids = {needle, hay};
      break;
    }
    case Kw::SUBSTRING: {
      Node* e = DZ_TRY(expr(0));
      n = make(NodeKind::Substring);
      n->kids = {e, nullptr, nullptr};
      if (is_kw(Kw::FROM) || is_kw(Kw::FOR)) {
        n->flags |= flag::kSpecial;
        if (eat_kw(Kw::FROM)) n->kids[1] = DZ_TRY(expr(0));
        if (eat_kw(Kw::FOR)) n->kids[2] = DZ_TRY(expr(0));
      } else if (eat(TokKind::Comma)) {
        n->kids[1] = DZ_TRY(expr(0));
        if (eat(TokKind::Comma)) n->kids[2] = DZ_TRY(expr(0));
      }
      break;
    }
    case Kw::TRIM: {
      std::string where;
      if (eat_kw(Kw::BOTH)) {
        where = "BOTH";
      } else if (eat_kw(Kw::LEADING)) {
        where = "LEADING";
      } else if (eat_kw(Kw::TRAILING)) {
        where = "TRAILING";
      }
      n = make(NodeKind::Trim, where);
      if (!where.empty() && eat_kw(Kw::FROM)) {
        n->flags |= flag::kSpecial;
        Node* e = DZ_TRY(expr(0));
        n->kids = {e, nullptr};
        break;
      }
      Node* first = DZ_TRY(expr(0));
      if (eat_kw(Kw::FROM)) {
        n->flags |= flag::kSpecial;
        Node* e = DZ_TRY(expr(0));
        n->kids = {e, first};
        break;
      }
      if (!where.empty()) return fail(expected("FROM"));
      n->kids = {first, nullptr};
      while (eat(TokKind::Comma)) n->kids.push_back(DZ_TRY(expr(0)));
      break;
    }
    case Kw::OVERLAY: {
      Node* e = DZ_TRY(expr(0));
      DZ_CHECK(expect_kw(Kw::PLACING));
      Node* placing = DZ_TRY(expr(0));
      DZ_CHECK(expect_kw(Kw::FROM));
      Node* from = DZ_TRY(expr(0));
      Node* len = nullptr;
      if (eat_kw(Kw::FOR)) len = DZ_TRY(expr(0));
      n = make(NodeKind::Overlay);
      n->kids = {e, placing, from, len};
      break;
    }
    default:
      return fail(expected("an expression"));
  }
  DZ_CHECK(expect(TokKind::RParen, ")"));
  n->pos = pos;
  return n;
}

Parser::R Parser::data_type() {
  uint32_t pos = peek().pos;
  if (!is(TokKind::Word)) return fail(expected("a data type"));
  Node* n = make(NodeKind::DataType);
  n->pos = pos;
  Kw kw = peek().quoted ? Kw::None : peek().kw;
  Node* name = DZ_TRY(object_name());
  n->kids.push_back(name);
  std::string words;
  auto mods = [&]() -> Result<void, ParseError> {
    if (!eat(TokKind::LParen)) return {};
    n->flags |= flag::kParens;
    if (eat(TokKind::RParen)) return {};
    do {
      std::string sign;
      if (is_op("-") || is_op("+")) {
        sign = peek().value;
        next();
      }
      const Token& m = peek();
      if (m.kind == TokKind::Number) {
        n->kids.push_back(arena_.make(NodeKind::Number, sign + m.value));
      } else if (!sign.empty()) {
        return fail(expected("a number"));
      } else if (m.kind == TokKind::String) {
        n->kids.push_back(arena_.make(NodeKind::String, m.value));
      } else if (m.kind == TokKind::Word) {
        n->kids.push_back(arena_.make(NodeKind::Ident, m.value, m.quoted ? flag::kQuoted : 0));
      } else {
        return fail(expected("a type modifier"));
      }
      next();
    } while (eat(TokKind::Comma));
    return expect(TokKind::RParen, ")");
  };
  if (name->kids.size() == 1) {
    switch (kw) {
      case Kw::DOUBLE:
        if (eat_kw(Kw::PRECISION)) words = "PRECISION";
        break;
      case Kw::CHARACTER: case Kw::CHAR: case Kw::BIT:
        if (eat_kw(Kw::VARYING)) {
          words = "VARYING";
          n->flags |= flag::kWordsBeforeMods;
        }
        break;
      case Kw::TIMESTAMP: case Kw::TIME:
        DZ_CHECK(mods());
        if (eat_kws({Kw::WITH, Kw::TIME, Kw::ZONE})) {
          words = "WITH TIME ZONE";
        } else if (eat_kws({Kw::WITHOUT, Kw::TIME, Kw::ZONE})) {
          words = "WITHOUT TIME ZONE";
        }
        break;
      case Kw::INTERVAL:
        if (is_interval_field(peek())) {
          words = upper(peek().value);
          next();
          if (is_kw(Kw::TO) && is_interval_field(peek(1))) {
            next();
            words += " TO " + upper(peek().value);
            next();
          }
        }
        break;
      default:
        break;
    }
  }
  if (!(n->flags & flag::kParens)) DZ_CHECK(mods());
  n->text = std::move(words);
  uint32_t dims = 0;
  while (is(TokKind::LBracket) && is(TokKind::RBracket, 1)) {
    next();
    next();
    ++dims;
  }
  n->flags |= dims << flag::kArrayShift;
  return n;
}

Parser::R Parser::function_call(Node* name) {
  Node* n = make(NodeKind::Function);
  n->pos = name->pos;
  DZ_CHECK(expect(TokKind::LParen, "("));
  Node* args = make(NodeKind::FuncArgs);
  Node* list = make(NodeKind::List);
  args->kids = {list, nullptr, nullptr};
  if (!is(TokKind::RParen)) {
    if (starts_query()) {
      list->kids.push_back(DZ_TRY(query()));
    } else {
      if (eat_kw(Kw::DISTINCT)) {
        args->flags |= flag::kDistinct;
      } else if (eat_kw(Kw::ALL)) {
        args->flags |= flag::kAll;
      }
      do {
        if (is_op("*")) {
          list->kids.push_back(make(NodeKind::Wildcard));
          next();
        } else if (is(TokKind::Word) && (is_op("=>", 1) || (is(TokKind::Colon, 1) && is_op("=", 2)))) {
          Node* arg_name = DZ_TRY(ident());
          std::string op = ":=";
          if (eat_op("=>")) {
            op = "=>";
          } else {
            next();
            next();
          }
          Node* value = DZ_TRY(expr(0));
          Node* a = make(NodeKind::NamedArg, op);
          a->kids = {arg_name, value};
          list->kids.push_back(a);
        } else {
          list->kids.push_back(DZ_TRY(expr(0)));
        }
      } while (eat(TokKind::Comma));
      if (eat_kws({Kw::ORDER, Kw::BY})) args->kids[1] = DZ_TRY(order_by_list());
      if (eat_kw(Kw::LIMIT)) args->kids[2] = DZ_TRY(expr(0));
      if (eat_kws({Kw::IGNORE, Kw::NULLS})) {
        args->text = "IGNORE NULLS";
      } else if (eat_kws({Kw::RESPECT, Kw::NULLS})) {
        args->text = "RESPECT NULLS";
      }
    }
  }
  DZ_CHECK(expect(TokKind::RParen, ")"));
  n->kids = {name, args, nullptr, nullptr, nullptr};
  if (eat_kws({Kw::WITHIN, Kw::GROUP})) {
    DZ_CHECK(expect(TokKind::LParen, "("));
    DZ_CHECK(expect_kw(Kw::ORDER));
    DZ_CHECK(expect_kw(Kw::BY));
    n->kids[4] = DZ_TRY(order_by_list());
    DZ_CHECK(expect(TokKind::RParen, ")"));
  }
  if (is_kw(Kw::FILTER) && is(TokKind::LParen, 1)) {
    next();
    next();
    DZ_CHECK(expect_kw(Kw::WHERE));
    n->kids[2] = DZ_TRY(expr(0));
    DZ_CHECK(expect(TokKind::RParen, ")"));
  }
  if (eat_kws({Kw::IGNORE, Kw::NULLS})) {
    n->text = "IGNORE NULLS";
  } else if (eat_kws({Kw::RESPECT, Kw::NULLS})) {
    n->text = "RESPECT NULLS";
  }
  if (eat_kw(Kw::OVER)) {
    if (is(TokKind::LParen)) {
      n->kids[3] = DZ_TRY(window_spec());
    } else {
      n->kids[3] = DZ_TRY(ident());
    }
  }
  return n;
}

Result<Node*, ParseError> Parser::order_by_list() {
  Node* list = make(NodeKind::List);
  do {
    list->kids.push_back(DZ_TRY(order_by_item()));
  } while (eat(TokKind::Comma));
  return list;
}

Parser::R Parser::order_by_item() {
  Node* n = make(NodeKind::OrderByItem);
  Node* e = DZ_TRY(expr(0));
  n->kids = {e};
  if (eat_kw(Kw::ASC)) {
    n->flags |= flag::kAsc;
  } else if (eat_kw(Kw::DESC)) {
    n->flags |= flag::kDesc;
  }
  if (eat_kws({Kw::NULLS, Kw::FIRST})) {
    n->flags |= flag::kNullsFirst;
  } else if (eat_kws({Kw::NULLS, Kw::LAST})) {
    n->flags |= flag::kNullsLast;
  }
  return n;
}

Parser::R Parser::window_spec() {
  DZ_CHECK(expect(TokKind::LParen, "("));
  Node* n = make(NodeKind::WindowSpec);
  n->kids = {nullptr, nullptr, nullptr, nullptr};
  if (is(TokKind::Word) && !is_kw(Kw::PARTITION) && !is_kw(Kw::ORDER) && !is_kw(Kw::ROWS) && !is_kw(Kw::RANGE) &&
      !is_kw(Kw::GROUPS))
    n->kids[0] = DZ_TRY(ident());
  if (eat_kws({Kw::PARTITION, Kw::BY})) {
    Node* list = make(NodeKind::List);
    do {
      list->kids.push_back(DZ_TRY(expr(0)));
    } while (eat(TokKind::Comma));
    n->kids[1] = list;
  }
  if (eat_kws({Kw::ORDER, Kw::BY})) n->kids[2] = DZ_TRY(order_by_list());
  if (is_kw(Kw::ROWS) || is_kw(Kw::RANGE) || is_kw(Kw::GROUPS)) {
    Node* frame = make(NodeKind::WindowFrame, upper(peek().value));
    next();
    auto bound = [&]() -> R {
      if (eat_kws({Kw::UNBOUNDED, Kw::PRECEDING})) return make(NodeKind::FrameBound, "UNBOUNDED PRECEDING");
      if (eat_kws({Kw::UNBOUNDED, Kw::FOLLOWING})) return make(NodeKind::FrameBound, "UNBOUNDED FOLLOWING");
      if (eat_kws({Kw::CURRENT, Kw::ROW})) return make(NodeKind::FrameBound, "CURRENT ROW");
      Node* offset = DZ_TRY(expr(0));
      Node* b;
      if (eat_kw(Kw::PRECEDING)) {
        b = make(NodeKind::FrameBound, "PRECEDING");
      } else if (eat_kw(Kw::FOLLOWING)) {
        b = make(NodeKind::FrameBound, "FOLLOWING");
      } else {
        return fail(expected("PRECEDING or FOLLOWING"));
      }
      b->kids = {offset};
      return b;
    };
    if (eat_kw(Kw::BETWEEN)) {
      frame->flags |= flag::kBetween;
      Node* start = DZ_TRY(bound());
      DZ_CHECK(expect_kw(Kw::AND));
      Node* end = DZ_TRY(bound());
      frame->kids = {start, end};
    } else {
      Node* start = DZ_TRY(bound());
      frame->kids = {start, nullptr};
    }
    n->kids[3] = frame;
  }
  DZ_CHECK(expect(TokKind::RParen, ")"));
  return n;
}

}  // namespace dz::sql::parser
