// An ordered-choice, backtracking recursive-descent parser. Every rule
// restores the position when it fails. Results of `expr` and `or_predicate`
// are memoised per (position, nesting level), and the three predicate forms
// that begin with an expression share one parse of it, so the work grows
// linearly with the text. Nesting is bounded so that recursion (here, in the
// evaluator and in destructors) stays shallow whatever the user writes.
#include "jsonpath/parser.hpp"

#include <re2/re2.h>

#include <unordered_map>
#include <vector>

#include "json/json_value.hpp"
#include "jsonpath/numeric.hpp"
#include "jsonpath/regex_cache.hpp"
#include "jsonpath/unicode.hpp"

namespace dz::jsonpath {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident_char(char c) { return is_ascii_letter(c) || is_digit(c) || c == '_' || static_cast<uint8_t>(c) >= 0x80; }

// Hard failures end the parse at once, through every enclosing choice.
struct HardFailure {
  std::string message;  // empty: a syntax error at `position`
  size_t position = 0;
};

template <class T>
struct Memo {
  bool ok = false;
  size_t end = 0;
  T tree;
};

class Parser {
 public:
  Parser(std::string_view text, ParseStats* stats) : t_(text), stats_(stats), paren_start_(text.size() + 1, false) {}

  Result<JsonPath, JsonPathParseError> run();

 private:
  // ---- lexical helpers
  bool at_end() const { return pos_ >= t_.size(); }
  char peek(size_t ahead = 0) const { return pos_ + ahead < t_.size() ? t_[pos_ + ahead] : '\0'; }
  void blanks() {
    while (!at_end() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }
  bool lit(std::string_view s) {
    if (t_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }
  // Case-insensitive keyword, a plain prefix match.
  bool kw(std::string_view word) {
    size_t p = pos_;
    for (char k : word) {
      if (p >= t_.size()) return false;
      size_t len = 0;
      const uint32_t cp = decode_utf8(t_, p, &len);
      const char lower = ascii_lower_of(cp);
      if (k == '_' ? cp != '_' : lower != k) return false;
      p += len;
    }
    pos_ = p;
    return true;
  }
  // After "(" and its blanks: mark the content start for memoisation.
  void mark_paren_start() { paren_start_[pos_] = true; }
  void count() {
    if (stats_) ++stats_->rule_calls;
  }
  void hard_syntax(size_t position) {
    if (!hard_) hard_ = HardFailure{{}, position};
  }
  void hard_message(std::string message, size_t position) {
    if (!hard_) hard_ = HardFailure{std::move(message), position};
  }
  // Opens one nesting level for the token at `token_pos`; past the bound
  // that token is a hard syntax error.
  bool enter(size_t token_pos) {
    if (level_ >= kMaxPathNesting) {
      hard_syntax(token_pos);
      return false;
    }
    ++level_;
    return true;
  }

  std::optional<std::string> string_literal();
  std::optional<std::string> identifier();
  std::optional<std::string> numeric_literal();
  std::optional<int64_t> pg_integer();
  std::optional<int64_t> signed_integer();

  // ---- grammar rules
  PredPtr or_predicate();
  PredPtr or_predicate_body();
  PredPtr and_predicate();
  PredPtr predicate_chain(const char* op, PathPredicate::Kind kind, PredPtr (Parser::*operand)());
  PredPtr predicate_primary();
  PredPtr delimited_predicate();
  PredPtr like_regex_tail(ExprPtr operand, size_t start);
  ExprPtr expr();
  ExprPtr expr_body();
  ExprPtr term();
  ExprPtr unary();
  ExprPtr accessor_chain();
  ExprPtr primary();
  std::optional<PathAccessor> accessor();
  std::optional<LevelBound> level_bound();
  std::optional<ItemMethod> item_method();
  bool method_arguments(ItemMethod& m);
  std::optional<PathSubscript> subscript();

  JsonPathParseError syntax_error(size_t p) const;

  std::string_view t_;
  ParseStats* stats_;
  size_t pos_ = 0;
  uint32_t level_ = 0;
  std::optional<HardFailure> hard_;
  // Positions where a parenthesized content starts (and the body of the
  // path): the only places where the same rule is asked for twice.
  std::vector<bool> paren_start_;
  // The expression read at the start of the body by a predicate alternative
  // that then failed: the body is then read as an expression, which reuses it.
  size_t body_ = SIZE_MAX;
  std::optional<std::pair<size_t, ExprPtr>> body_expr_;
  std::unordered_map<uint64_t, Memo<ExprPtr>> expr_memo_;
  std::unordered_map<uint64_t, Memo<PredPtr>> pred_memo_;

  uint64_t memo_key() const { return (static_cast<uint64_t>(pos_) << 10) | level_; }
};

// ---- lexical rules ----------------------------------------------------------

std::optional<std::string> Parser::string_literal() {
  if (peek() != '"') return std::nullopt;
  ++pos_;
  std::string out;
  for (;;) {
    if (at_end()) {
      hard_syntax(t_.size());
      return std::nullopt;
    }
    const char c = t_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (static_cast<uint8_t>(c) < 0x20) {
      hard_syntax(pos_);
      return std::nullopt;
    }
    if (c != '\\') {
      out.push_back(c);
      ++pos_;
      continue;
    }
    if (pos_ + 1 >= t_.size()) {
      hard_syntax(t_.size());
      return std::nullopt;
    }
    switch (t_[pos_ + 1]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default:
        hard_syntax(pos_);
        return std::nullopt;
    }
    pos_ += 2;
  }
}

std::optional<std::string> Parser::identifier() {
  const size_t start = pos_;
  while (!at_end() && is_ident_char(t_[pos_])) ++pos_;
  if (pos_ == start) return std::nullopt;
  return std::string(t_.substr(start, pos_ - start));
}

namespace {
int prefix_radix(char c) {
  switch (c) {
    case 'b': case 'B': return 2;
    case 'o': case 'O': return 8;
    case 'x': case 'X': return 16;
    default: return 0;
  }
}
bool radix_digit(char c, int radix) {
  int v = 99;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < radix;
}
// Digits of the radix with single underscores between two digits; returns
// the end position (start when no digit).
size_t digit_run(std::string_view t, size_t p, int radix) {
  if (p >= t.size() || !radix_digit(t[p], radix)) return p;
  ++p;
  for (;;) {
    if (p < t.size() && radix_digit(t[p], radix)) {
      ++p;
    } else if (p + 1 < t.size() && t[p] == '_' && radix_digit(t[p + 1], radix)) {
      p += 2;
    } else {
      return p;
    }
  }
}
}  // namespace

std::optional<std::string> Parser::numeric_literal() {
  const size_t start = pos_;
  size_t p = pos_;
  if (p + 1 < t_.size() && t_[p] == '0' && prefix_radix(t_[p + 1]) != 0) {
    const size_t end = digit_run(t_, p + 2, prefix_radix(t_[p + 1]));
    if (end == p + 2) return std::nullopt;
    p = end;
  } else {
    bool int_part = false;
    if (p < t_.size() && t_[p] == '0') {
      ++p;
      int_part = true;
    } else if (p < t_.size() && t_[p] >= '1' && t_[p] <= '9') {
      p = digit_run(t_, p, 10);
      int_part = true;
    }
    if (p < t_.size() && t_[p] == '.') {
      const size_t frac_end = digit_run(t_, p + 1, 10);
      if (frac_end > p + 1) {
        p = frac_end;
      } else if (int_part) {
        ++p;
      } else {
        return std::nullopt;
      }
    } else if (!int_part) {
      return std::nullopt;
    }
    if (p < t_.size() && (t_[p] == 'e' || t_[p] == 'E')) {
      size_t q = p + 1;
      if (q < t_.size() && (t_[q] == '+' || t_[q] == '-')) ++q;
      const size_t exp_end = digit_run(t_, q, 10);
      if (exp_end == q) return std::nullopt;
      p = exp_end;
    }
  }
  auto n = Numeric::parse(t_.substr(start, p - start));
  if (!n) return std::nullopt;
  pos_ = p;
  return n->canonical();
}

std::optional<int64_t> Parser::pg_integer() {
  size_t p = pos_;
  if (p + 1 < t_.size() && t_[p] == '0' && prefix_radix(t_[p + 1]) != 0 &&
      digit_run(t_, p + 2, prefix_radix(t_[p + 1])) > p + 2) {
    p = digit_run(t_, p + 2, prefix_radix(t_[p + 1]));
  } else if (p < t_.size() && t_[p] == '0') {
    ++p;
  } else if (p < t_.size() && t_[p] >= '1' && t_[p] <= '9') {
    p = digit_run(t_, p, 10);
  } else {
    return std::nullopt;
  }
  auto v = parse_prefixed_integer(t_.substr(pos_, p - pos_), uint64_t{INT64_MAX}, uint64_t{INT64_MAX} + 1);
  pos_ = p;
  return v ? static_cast<int64_t>(v->magnitude) : INT64_MAX;
}

std::optional<int64_t> Parser::signed_integer() {
  const size_t start = pos_;
  bool negative = false;
  if (peek() == '+' || peek() == '-') {
    negative = peek() == '-';
    ++pos_;
    blanks();
  }
  const size_t digits_at = pos_;
  size_t p = pos_;
  if (!pg_integer()) {
    pos_ = start;
    return std::nullopt;
  }
  p = pos_;
  auto v = parse_prefixed_integer(t_.substr(digits_at, p - digits_at), uint64_t{INT64_MAX}, uint64_t{INT64_MAX} + 1);
  const uint64_t mag = v ? v->magnitude : uint64_t{INT64_MAX};
  if (!negative) return static_cast<int64_t>(std::min<uint64_t>(mag, INT64_MAX));
  // Saturate at the most negative value.
  auto neg = parse_prefixed_integer(std::string("-") + std::string(t_.substr(digits_at, p - digits_at)),
                                    uint64_t{INT64_MAX}, uint64_t{INT64_MAX} + 1);
  if (!neg || neg->magnitude > uint64_t{INT64_MAX}) return INT64_MIN;
  return -static_cast<int64_t>(neg->magnitude);
}

// ---- predicates -------------------------------------------------------------

PredPtr Parser::or_predicate() {
  if (!paren_start_[pos_]) return or_predicate_body();
  const uint64_t key = memo_key();
  if (auto it = pred_memo_.find(key); it != pred_memo_.end()) {
    if (!it->second.ok) return nullptr;
    pos_ = it->second.end;
    return clone(*it->second.tree);
  }
  const size_t start = pos_;
  PredPtr p = or_predicate_body();
  if (hard_) return nullptr;
  Memo<PredPtr>& m = pred_memo_[key];
  m.ok = p != nullptr;
  m.end = pos_;
  if (p) m.tree = clone(*p);
  if (!p) pos_ = start;
  return p;
}

PredPtr Parser::or_predicate_body() {
  count();
  return predicate_chain("||", PathPredicate::Kind::Or, &Parser::and_predicate);
}

PredPtr Parser::and_predicate() {
  count();
  return predicate_chain("&&", PathPredicate::Kind::And, &Parser::predicate_primary);
}

// A left-associative chain `operand (op operand)*`. Each operator takes one
// nesting level while its right operand is read; a right side that does not
// parse leaves the operator unread.
PredPtr Parser::predicate_chain(const char* op, PathPredicate::Kind kind, PredPtr (Parser::*operand)()) {
  PredPtr left = (this->*operand)();
  if (!left) return nullptr;
  const uint32_t saved_level = level_;
  for (;;) {
    const size_t save = pos_;
    blanks();
    const size_t op_at = pos_;
    if (!lit(op)) {
      pos_ = save;
      break;
    }
    if (!enter(op_at)) return nullptr;
    blanks();
    PredPtr right = (this->*operand)();
    if (hard_) return nullptr;
    if (!right) {
      --level_;
      pos_ = save;
      break;
    }
    auto node = std::make_unique<PathPredicate>();
    node->kind = kind;
    node->first = std::move(left);
    node->second = std::move(right);
    left = std::move(node);
  }
  level_ = saved_level;
  return left;
}

PredPtr Parser::predicate_primary() {
  count();
  const size_t start = pos_;
  ExprPtr e = expr();
  if (hard_) return nullptr;
  const size_t expr_end = pos_;
  if (e) {
    const size_t after = pos_;
    // 1. A comparison.
    blanks();
    static constexpr std::pair<std::string_view, PathCompareOp> kOps[] = {
        {"==", PathCompareOp::Eq}, {"!=", PathCompareOp::Ne}, {"<>", PathCompareOp::Ne}, {"<=", PathCompareOp::Le},
        {"<", PathCompareOp::Lt},  {">=", PathCompareOp::Ge}, {">", PathCompareOp::Gt},
    };
    for (const auto& [text, op] : kOps) {
      if (!lit(text)) continue;
      blanks();
      ExprPtr right = expr();
      if (hard_) return nullptr;
      if (right) {
        auto node = std::make_unique<PathPredicate>();
        node->kind = PathPredicate::Kind::Compare;
        node->left = std::move(e);
        node->right = std::move(right);
        node->op = op;
        return node;
      }
      break;
    }
    // 3. starts with a string or a variable.
    pos_ = after;
    blanks();
    if (kw("starts")) {
      blanks();
      if (kw("with")) {
        blanks();
        PathValue prefix;
        bool have = false;
        if (auto s = string_literal()) {
          prefix.kind = PathValue::Kind::String;
          prefix.text = std::move(*s);
          have = true;
        } else if (hard_) {
          return nullptr;
        } else if (peek() == '$' && pos_ + 1 < t_.size() && is_ident_char(t_[pos_ + 1])) {
          ++pos_;
          prefix.kind = PathValue::Kind::Variable;
          prefix.text = *identifier();
          have = true;
        }
        if (have) {
          auto node = std::make_unique<PathPredicate>();
          node->kind = PathPredicate::Kind::StartsWith;
          node->left = std::move(e);
          node->prefix = std::move(prefix);
          return node;
        }
      }
    }
    // 4. like_regex.
    pos_ = after;
    blanks();
    if (kw("like_regex")) {
      blanks();
      PredPtr p = like_regex_tail(std::move(e), start);
      if (p || hard_) return p;
    }
  }
  // 2. ( predicate ) is unknown
  pos_ = start;
  if (peek() == '(') {
    const uint32_t saved_level = level_;
    if (!enter(pos_)) return nullptr;
    ++pos_;
    blanks();
    mark_paren_start();
    PredPtr inner = or_predicate();
    if (hard_) return nullptr;
    if (inner) {
      blanks();
      if (lit(")")) {
        blanks();
        if (kw("is")) {
          blanks();
          if (kw("unknown")) {
            level_ = saved_level;
            auto node = std::make_unique<PathPredicate>();
            node->kind = PathPredicate::Kind::IsUnknown;
            node->first = std::move(inner);
            return node;
          }
        }
      }
    }
    level_ = saved_level;
    pos_ = start;
  }
  // 5. ! delimited
  if (peek() == '!') {
    const uint32_t saved_level = level_;
    if (!enter(pos_)) return nullptr;
    ++pos_;
    blanks();
    PredPtr inner = delimited_predicate();
    level_ = saved_level;
    if (hard_) return nullptr;
    if (inner) {
      auto node = std::make_unique<PathPredicate>();
      node->kind = PathPredicate::Kind::Not;
      node->first = std::move(inner);
      return node;
    }
    pos_ = start;
  }
  // 6. delimited
  PredPtr d = delimited_predicate();
  if (!d) {
    if (start == body_ && e) body_expr_.emplace(expr_end, std::move(e));
    pos_ = start;
  }
  return d;
}

PredPtr Parser::delimited_predicate() {
  count();
  const size_t start = pos_;
  const uint32_t saved_level = level_;
  if (peek() == '(') {
    if (!enter(pos_)) return nullptr;
    ++pos_;
    blanks();
    mark_paren_start();
    PredPtr inner = or_predicate();
    if (hard_) return nullptr;
    if (inner) {
      blanks();
      if (lit(")")) {
        level_ = saved_level;
        return inner;
      }
    }
    level_ = saved_level;
    pos_ = start;
    return nullptr;
  }
  if (kw("exists")) {
    blanks();
    if (peek() == '(') {
      if (!enter(pos_)) return nullptr;
      ++pos_;
      blanks();
      ExprPtr e = expr();
      if (hard_) return nullptr;
      if (e) {
        blanks();
        if (lit(")")) {
          level_ = saved_level;
          auto node = std::make_unique<PathPredicate>();
          node->kind = PathPredicate::Kind::Exists;
          node->left = std::move(e);
          return node;
        }
      }
      level_ = saved_level;
    }
  }
  pos_ = start;
  return nullptr;
}

namespace {
// Pattern translation: "\b" means the backspace character, not a word
// boundary; everything else passes through.
std::string translate_pattern(const std::string& pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'b') {
        out += "\\x08";
      } else {
        out.push_back('\\');
        out.push_back(pattern[i + 1]);
      }
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}
}  // namespace

PredPtr Parser::like_regex_tail(ExprPtr operand, size_t start) {
  auto pattern = string_literal();
  if (!pattern) return nullptr;
  std::string flag_text;
  {
    const size_t save = pos_;
    blanks();
    if (kw("flag")) {
      blanks();
      auto flags = string_literal();
      if (hard_) return nullptr;
      if (flags) {
        flag_text = std::move(*flags);
      } else {
        pos_ = save;
      }
    } else {
      pos_ = save;
    }
  }
  auto spec = std::make_shared<LikeRegexSpec>();
  spec->pattern = *pattern;
  bool case_sensitive = true, dot_nl = false, multiline = false, quote = false;
  for (char c : flag_text) {
    switch (c) {
      case 'i': case_sensitive = false; break;
      case 'm': multiline = true; break;
      case 's': dot_nl = true; break;
      case 'q': quote = true; break;
      case 'x':
        hard_message("XQuery \"x\" flag (expanded regular expressions) is not implemented", start);
        return nullptr;
      default:
        hard_message("Unrecognized flag character \"" + std::string(1, c) + "\" in LIKE_REGEX predicate.", start);
        return nullptr;
    }
    if (spec->flags.find(c) == std::string::npos) spec->flags.push_back(c);
  }
  std::string translated = quote ? RE2::QuoteMeta(*pattern) : translate_pattern(*pattern);
  if (multiline) translated = "(?m)" + translated;
  auto re = compile_like_regex(translated, case_sensitive, dot_nl);
  if (!re->ok()) {
    hard_message(re->error(), start);
    return nullptr;
  }
  spec->regex = std::move(re);
  auto node = std::make_unique<PathPredicate>();
  node->kind = PathPredicate::Kind::LikeRegex;
  node->left = std::move(operand);
  node->like = std::move(spec);
  return node;
}

// ---- expressions --------------------------------------------------------------

ExprPtr Parser::expr() {
  if (!paren_start_[pos_]) return expr_body();
  const uint64_t key = memo_key();
  if (auto it = expr_memo_.find(key); it != expr_memo_.end()) {
    if (!it->second.ok) return nullptr;
    pos_ = it->second.end;
    return clone(*it->second.tree);
  }
  const size_t start = pos_;
  ExprPtr e = expr_body();
  if (hard_) return nullptr;
  Memo<ExprPtr>& m = expr_memo_[key];
  m.ok = e != nullptr;
  m.end = pos_;
  if (e) m.tree = clone(*e);
  if (!e) pos_ = start;
  return e;
}

namespace {
ExprPtr binary(PathArithOp op, ExprPtr l, ExprPtr r) {
  auto node = std::make_unique<PathExpr>();
  node->kind = PathExpr::Kind::Binary;
  node->arith_op = op;
  node->left = std::move(l);
  node->right = std::move(r);
  return node;
}
}  // namespace

ExprPtr Parser::expr_body() {
  count();
  ExprPtr left = term();
  if (!left) return nullptr;
  const uint32_t saved_level = level_;
  for (;;) {
    const size_t save = pos_;
    blanks();
    const char c = peek();
    if (c != '+' && c != '-') {
      pos_ = save;
      break;
    }
    if (!enter(pos_)) return nullptr;
    ++pos_;
    blanks();
    ExprPtr right = term();
    if (hard_) return nullptr;
    if (!right) {
      --level_;
      pos_ = save;
      break;
    }
    left = binary(c == '+' ? PathArithOp::Add : PathArithOp::Sub, std::move(left), std::move(right));
  }
  level_ = saved_level;
  return left;
}

ExprPtr Parser::term() {
  count();
  ExprPtr left = unary();
  if (!left) return nullptr;
  const uint32_t saved_level = level_;
  for (;;) {
    const size_t save = pos_;
    blanks();
    const char c = peek();
    if (c != '*' && c != '/' && c != '%') {
      pos_ = save;
      break;
    }
    if (!enter(pos_)) return nullptr;
    ++pos_;
    blanks();
    ExprPtr right = unary();
    if (hard_) return nullptr;
    if (!right) {
      --level_;
      pos_ = save;
      break;
    }
    left = binary(c == '*' ? PathArithOp::Mul : c == '/' ? PathArithOp::Div : PathArithOp::Mod, std::move(left),
                  std::move(right));
  }
  level_ = saved_level;
  return left;
}

ExprPtr Parser::unary() {
  count();
  const size_t start = pos_;
  if (ExprPtr e = accessor_chain()) return e;
  if (hard_) return nullptr;
  const char c = peek();
  if (c != '+' && c != '-') return nullptr;
  const uint32_t saved_level = level_;
  if (!enter(pos_)) return nullptr;
  ++pos_;
  blanks();
  ExprPtr operand = unary();
  level_ = saved_level;
  if (!operand) {
    pos_ = start;
    return nullptr;
  }
  if (c == '+' && operand->kind == PathExpr::Kind::Primary && operand->primary.kind == PathPrimary::Kind::Value &&
      operand->primary.value.kind == PathValue::Kind::Number) {
    return operand;
  }
  auto node = std::make_unique<PathExpr>();
  node->kind = PathExpr::Kind::Unary;
  node->unary_op = c == '+' ? PathUnaryOp::Plus : PathUnaryOp::Minus;
  node->left = std::move(operand);
  return node;
}

ExprPtr Parser::accessor_chain() {
  count();
  ExprPtr base = primary();
  if (!base) return nullptr;
  const uint32_t saved_level = level_;
  for (;;) {
    const size_t save = pos_;
    blanks();
    const char c = peek();
    if (c != '.' && c != '[' && c != '?') {
      pos_ = save;
      break;
    }
    if (!enter(pos_)) return nullptr;
    auto acc = accessor();
    if (hard_) return nullptr;
    if (!acc) {
      --level_;
      pos_ = save;
      break;
    }
    auto node = std::make_unique<PathExpr>();
    node->kind = PathExpr::Kind::Accessor;
    node->left = std::move(base);
    node->accessor = std::move(*acc);
    base = std::move(node);
  }
  level_ = saved_level;
  return base;
}

ExprPtr Parser::primary() {
  count();
  const size_t start = pos_;
  auto value_node = [](PathValue v) {
    using json::JsonValue;
    switch (v.kind) {
      case PathValue::Kind::Null: v.literal = std::make_shared<const JsonValue>(); break;
      case PathValue::Kind::Bool: v.literal = std::make_shared<const JsonValue>(JsonValue::boolean(v.boolean)); break;
      case PathValue::Kind::Number:
        v.literal = std::make_shared<const JsonValue>(JsonValue::number_from_valid_text(v.text));
        break;
      case PathValue::Kind::String: v.literal = std::make_shared<const JsonValue>(JsonValue::string(v.text)); break;
      case PathValue::Kind::Variable: break;
    }
    auto node = std::make_unique<PathExpr>();
    node->primary.kind = PathPrimary::Kind::Value;
    node->primary.value = std::move(v);
    return node;
  };
  auto simple = [](PathPrimary::Kind k) {
    auto node = std::make_unique<PathExpr>();
    node->primary.kind = k;
    return node;
  };
  if (lit("null")) return value_node(PathValue{PathValue::Kind::Null, false, {}, {}});
  if (lit("true")) return value_node(PathValue{PathValue::Kind::Bool, true, {}, {}});
  if (lit("false")) return value_node(PathValue{PathValue::Kind::Bool, false, {}, {}});
  if (auto n = numeric_literal()) return value_node(PathValue{PathValue::Kind::Number, false, std::move(*n), {}});
  if (auto s = string_literal()) return value_node(PathValue{PathValue::Kind::String, false, std::move(*s), {}});
  if (hard_) return nullptr;
  if (peek() == '$') {
    ++pos_;
    if (auto name = identifier()) return value_node(PathValue{PathValue::Kind::Variable, false, std::move(*name), {}});
    return simple(PathPrimary::Kind::Root);
  }
  if (lit("@")) return simple(PathPrimary::Kind::Current);
  if (kw("last")) return simple(PathPrimary::Kind::Last);
  if (peek() != '(') return nullptr;
  const uint32_t saved_level = level_;
  if (!enter(pos_)) return nullptr;
  ++pos_;
  blanks();
  mark_paren_start();
  PathNode content;
  if (PredPtr p = or_predicate()) {
    content.pred = std::move(p);
  } else if (hard_) {
    return nullptr;
  } else if (ExprPtr e = expr()) {
    content.expr = std::move(e);
  } else {
    level_ = saved_level;
    pos_ = start;
    return nullptr;
  }
  blanks();
  level_ = saved_level;
  if (!lit(")")) {
    pos_ = start;
    return nullptr;
  }
  if (content.expr && content.expr->kind == PathExpr::Kind::Primary) return std::move(content.expr);
  auto node = std::make_unique<PathExpr>();
  node->primary.kind = PathPrimary::Kind::Paren;
  node->primary.paren = std::make_unique<PathNode>(std::move(content));
  return node;
}

std::optional<LevelBound> Parser::level_bound() {
  if (kw("last")) return LevelBound{true, 0};
  const size_t start = pos_;
  uint64_t v = 0;
  while (!at_end() && is_digit(t_[pos_])) {
    v = v * 10 + static_cast<uint64_t>(t_[pos_] - '0');
    ++pos_;
    if (v > UINT32_MAX) {
      pos_ = start;
      return std::nullopt;
    }
  }
  if (pos_ == start) return std::nullopt;
  return LevelBound{false, static_cast<uint32_t>(v)};
}

std::optional<PathAccessor> Parser::accessor() {
  count();
  const size_t start = pos_;
  PathAccessor a;
  // 1. .** with an optional level range
  if (lit(".**")) {
    a.kind = PathAccessor::Kind::RecursiveWildcard;
    const size_t after = pos_;
    if (lit("{")) {
      blanks();
      if (auto first = level_bound()) {
        blanks();
        const size_t before_to = pos_;
        if (kw("to")) {
          blanks();
          if (auto second = level_bound()) {
            blanks();
            if (lit("}")) {
              a.levels.kind = *first == *second ? LevelRange::Kind::Single : LevelRange::Kind::Between;
              a.levels.first = *first;
              a.levels.second = *second;
              return a;
            }
          }
        }
        pos_ = before_to;
        if (lit("}")) {
          a.levels.kind = LevelRange::Kind::Single;
          a.levels.first = *first;
          return a;
        }
      }
    }
    pos_ = after;
    return a;
  }
  // 2. .*
  if (lit(".*")) {
    a.kind = PathAccessor::Kind::WildcardMember;
    return a;
  }
  // 3. [*]
  if (lit("[")) {
    blanks();
    if (lit("*")) {
      blanks();
      if (lit("]")) {
        a.kind = PathAccessor::Kind::WildcardElement;
        return a;
      }
    }
    pos_ = start;
  }
  // 4. item method; 5. member
  if (lit(".")) {
    blanks();
    if (auto m = item_method()) {
      a.kind = PathAccessor::Kind::Method;
      a.method = std::move(*m);
      return a;
    }
    if (hard_) return std::nullopt;
    if (auto s = string_literal()) {
      a.kind = PathAccessor::Kind::Member;
      a.key = std::move(*s);
      return a;
    }
    if (hard_) return std::nullopt;
    if (auto id = identifier()) {
      a.kind = PathAccessor::Kind::Member;
      a.key = std::move(*id);
      return a;
    }
    pos_ = start;
    return std::nullopt;
  }
  // 6. [subscripts]
  if (lit("[")) {
    a.kind = PathAccessor::Kind::Subscripts;
    for (;;) {
      auto s = subscript();
      if (hard_) return std::nullopt;
      if (!s) break;
      a.subscripts.push_back(std::move(*s));
      if (lit(",")) continue;
      if (lit("]")) return a;
      break;
    }
    pos_ = start;
    return std::nullopt;
  }
  // 7. ? ( predicate )
  if (lit("?")) {
    blanks();
    if (peek() == '(') {
      const uint32_t saved_level = level_;
      if (!enter(pos_)) return std::nullopt;
      ++pos_;
      blanks();
      PredPtr p = or_predicate();
      level_ = saved_level;
      if (hard_) return std::nullopt;
      if (p) {
        blanks();
        if (lit(")")) {
          a.kind = PathAccessor::Kind::Filter;
          a.filter = std::move(p);
          return a;
        }
      }
    }
    pos_ = start;
  }
  return std::nullopt;
}

std::optional<PathSubscript> Parser::subscript() {
  const size_t start = pos_;
  const uint32_t saved_level = level_;
  if (!enter(pos_)) return std::nullopt;
  blanks();
  PathSubscript s;
  s.from = expr();
  if (!s.from) {
    level_ = saved_level;
    pos_ = start;
    return std::nullopt;
  }
  const size_t after = pos_;
  blanks();
  if (kw("to")) {
    blanks();
    s.to = expr();
    if (hard_) return std::nullopt;
    if (!s.to) pos_ = after;
  } else {
    pos_ = after;
  }
  blanks();
  level_ = saved_level;
  return s;
}

std::optional<ItemMethod> Parser::item_method() {
  using K = ItemMethod::Kind;
  static constexpr std::pair<std::string_view, K> kNames[] = {
      {"type", K::Type},           {"size", K::Size},         {"double", K::Double},   {"ceiling", K::Ceiling},
      {"floor", K::Floor},         {"abs", K::Abs},           {"keyvalue", K::KeyValue}, {"datetime", K::Datetime},
      {"timestamp_tz", K::TimestampTz}, {"timestamp", K::Timestamp}, {"time_tz", K::TimeTz}, {"time", K::Time},
      {"date", K::Date},           {"decimal", K::Decimal},   {"bigint", K::BigInt},   {"boolean", K::Boolean},
      {"integer", K::Integer},     {"number", K::Number},     {"string", K::String},
  };
  const size_t start = pos_;
  for (const auto& [name, kind] : kNames) {
    pos_ = start;
    if (!kw(name)) continue;
    blanks();
    if (!lit("(")) continue;
    ItemMethod m;
    m.kind = kind;
    if (!method_arguments(m)) return std::nullopt;
    return m;
  }
  pos_ = start;
  return std::nullopt;
}

// After "(": the arguments and the closing parenthesis. Anything malformed
// here is a hard failure at the first character that does not fit.
bool Parser::method_arguments(ItemMethod& m) {
  using K = ItemMethod::Kind;
  blanks();
  switch (m.kind) {
    case K::Datetime:
      if (auto s = string_literal()) {
        m.template_text = std::move(*s);
      } else if (hard_) {
        return false;
      }
      break;
    case K::Time:
    case K::TimeTz:
    case K::Timestamp:
    case K::TimestampTz:
      if (auto p = pg_integer()) m.precision = *p;
      break;
    case K::Decimal:
      if (auto p = signed_integer()) {
        m.precision = *p;
        blanks();
        if (lit(",")) {
          blanks();
          auto s = signed_integer();
          if (!s) {
            hard_syntax(pos_);
            return false;
          }
          m.scale = *s;
        }
      }
      break;
    default:
      break;
  }
  blanks();
  if (!lit(")")) {
    hard_syntax(pos_);
    return false;
  }
  return true;
}

// ---- errors and entry ---------------------------------------------------------

JsonPathParseError Parser::syntax_error(size_t p) const {
  if (p >= t_.size()) return JsonPathParseError{"syntax error at end of jsonpath input", t_.size()};
  size_t q = p;
  while (q > 0 && (static_cast<uint8_t>(t_[q]) & 0xC0) == 0x80) --q;
  const char c = t_[q];
  size_t begin = q, end = q;
  if (is_digit(c) || (c == '.' && q > 0 && is_digit(t_[q - 1]))) {
    if (c == '.') {
      while (begin > 0 && (is_digit(t_[begin - 1]) || t_[begin - 1] == '_')) --begin;
    }
    while (end < t_.size()) {
      const char d = t_[end];
      if (is_digit(d) || is_ascii_letter(d) || d == '.' || d == '_') {
        ++end;
      } else if ((d == '+' || d == '-') && end > begin && (t_[end - 1] == 'e' || t_[end - 1] == 'E')) {
        ++end;
      } else {
        break;
      }
    }
  } else if (static_cast<uint8_t>(c) < 0x80 && !is_ascii_letter(c) && c != '_') {
    end = q + 1;
  } else {
    while (end < t_.size() && is_ident_char(t_[end])) ++end;
    if (end == begin) end = begin + 1;
  }
  return JsonPathParseError{
      "syntax error at or near \"" + std::string(t_.substr(begin, end - begin)) + "\" of jsonpath input", p};
}

Result<JsonPath, JsonPathParseError> Parser::run() {
  if (trim_unicode_space(t_).empty()) return fail(JsonPathParseError{"empty jsonpath", 0});
  JsonPath path;
  blanks();
  if (kw("strict")) {
    path.mode = PathMode::Strict;
  } else if (kw("lax")) {
    path.mode = PathMode::Lax;
  }
  blanks();
  const size_t body = pos_;
  body_ = body;
  const auto hard_error = [&]() {
    if (hard_->message.empty()) return syntax_error(hard_->position);
    return JsonPathParseError{hard_->message, hard_->position};
  };
  PredPtr pred = or_predicate();
  if (hard_) return fail(hard_error());
  bool done = false;
  if (pred) {
    blanks();
    if (at_end()) {
      path.root.pred = std::move(pred);
      done = true;
    }
  }
  if (!done) {
    pos_ = body;
    ExprPtr e;
    if (body_expr_) {
      pos_ = body_expr_->first;
      e = std::move(body_expr_->second);
    } else {
      e = expr();
    }
    if (hard_) return fail(hard_error());
    if (!e) return fail(syntax_error(body));
    blanks();
    if (!at_end()) return fail(syntax_error(pos_));
    path.root.expr = std::move(e);
  }
  const std::string violation = path.root.pred ? jsonpath_check_predicate_semantics(*path.root.pred, false, false)
                                               : jsonpath_check_semantics(*path.root.expr, false, false);
  if (!violation.empty()) return fail(JsonPathParseError{violation, 0});
  return path;
}

}  // namespace

Result<JsonPath, JsonPathParseError> parse_json_path(std::string_view text, ParseStats* stats) {
  Parser parser(text, stats);
  return parser.run();
}

}  // namespace dz::jsonpath
