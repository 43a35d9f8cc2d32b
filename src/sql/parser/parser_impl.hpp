// The recursive-descent parser behind parser.hpp; expressions by precedence
// climbing (parser_expr.cpp), queries (parser_query.cpp) and statements
// (parser_stmt.cpp).
#pragma once

#include <initializer_list>

#include "base/stack_room.hpp"
#include "sql/parser/parser.hpp"

namespace dz::sql::parser {

// Binding strengths of infix operators and prefix operands.
namespace prec {
inline constexpr int kOr = 10;
inline constexpr int kAnd = 20;
inline constexpr int kNot = 30;
inline constexpr int kIs = 40;
inline constexpr int kCmp = 50;
inline constexpr int kLike = 60;  // also BETWEEN and IN
inline constexpr int kPgOther = 70;
inline constexpr int kXor = 75;
inline constexpr int kPlus = 80;
inline constexpr int kMul = 90;
inline constexpr int kPow = 100;
inline constexpr int kAtTz = 110;
inline constexpr int kCollate = 120;
inline constexpr int kSubscript = 130;
inline constexpr int kCast = 140;
inline constexpr int kDot = 200;
}  // namespace prec

// The binding strength of an operator token's text as an infix operator.
int operator_precedence(std::string_view op);

// Whether `op` may stand before an operand.
bool is_prefix_operator(std::string_view op);

class Parser {
 public:
  Parser(std::string_view src, std::vector<Token> tokens, Arena& arena, Dialect dialect)
      : src_(src), toks_(std::move(tokens)), arena_(arena), generic_(dialect == Dialect::Generic) {}

  using R = Result<Node*, ParseError>;

  Result<std::vector<Node*>, ParseError> statement_list();
  R single_expression();

  // ---- expressions (parser_expr.cpp) ----
  R expr(int min_prec = 0);
  R prefix();
  R infix(Node* left, int p);
  int next_precedence() const;
  R data_type();
  R function_call(Node* name);
  R window_spec();
  R order_by_item();
  Result<Node*, ParseError> order_by_list();
  R case_expr();
  R interval();
  R special_call(Kw kw);
  R ident();
  R object_name();
  R string_token();
  R paren_expr_list(NodeKind kind);
  bool typed_string_ahead() const;

  // ---- queries (parser_query.cpp) ----
  R query(bool allow_dml = false);
  R set_expr(int min_prec, bool allow_dml);
  R set_primary(bool allow_dml);
  R select();
  R select_item();
  R with_clause();
  R table_with_joins();
  R table_factor();
  R table_alias(bool required_as);
  R json_table();
  R values();
  bool starts_query(size_t k = 0) const;

  // ---- statements (parser_stmt.cpp) ----
  R statement();
  R insert();
  R update();
  R delete_stmt();
  R create();
  R create_table(uint32_t flags);
  R column_def();
  R column_option();
  R references();
  R table_constraint();
  R create_index();
  R create_view(uint32_t flags);
  R create_trigger(uint32_t flags);
  R alter_table();
  R alter_op();
  R drop();
  R truncate();
  R begin_stmt();
  R commit_or_rollback();
  R set_stmt();
  R explain();
  R opaque(size_t start);
  R assignment();
  Result<Node*, ParseError> assignment_list();
  Result<Node*, ParseError> returning_list();
  Result<Node*, ParseError> ident_list_in_parens();

  // ---- tokens ----
  const Token& peek(size_t k = 0) const {
    size_t j = i_ + k;
    return j < toks_.size() ? toks_[j] : toks_.back();
  }
  const Token& next() {
    const Token& t = toks_[i_];
    if (i_ + 1 < toks_.size()) ++i_;
    return t;
  }
  bool is_kw(Kw kw, size_t k = 0) const {
    const Token& t = peek(k);
    return t.kind == TokKind::Word && !t.quoted && t.kw == kw;
  }
  bool eat_kw(Kw kw) {
    if (!is_kw(kw)) return false;
    next();
    return true;
  }
  bool eat_kws(std::initializer_list<Kw> kws) {
    size_t k = 0;
    for (Kw kw : kws)
      if (!is_kw(kw, k++)) return false;
    for (size_t j = 0; j < kws.size(); ++j) next();
    return true;
  }
  bool is(TokKind kind, size_t k = 0) const { return peek(k).kind == kind; }
  bool eat(TokKind kind) {
    if (!is(kind)) return false;
    next();
    return true;
  }
  bool is_op(std::string_view op, size_t k = 0) const {
    const Token& t = peek(k);
    return t.kind == TokKind::Op && t.value == op;
  }
  bool eat_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  Result<void, ParseError> expect_kw(Kw kw);
  Result<void, ParseError> expect(TokKind kind, std::string_view what);
  ParseError expected(std::string_view what) const;
  ParseError expected_at(std::string_view what, const Token& t) const;
  std::string token_text(const Token& t) const;

  Node* make(NodeKind kind, std::string text = {}, uint32_t flags = 0) {
    Node* n = arena_.make(kind, std::move(text), flags);
    n->pos = peek().pos;
    return n;
  }

  // One nesting level for the lifetime of the guard; refused at the level
  // budget or when the thread's stack has too little room left.
  Result<void, ParseError> enter() {
    if (depth_ >= kMaxNesting || !stack_has_room()) return fail(ParseError::recursion_limit());
    ++depth_;
    return {};
  }
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  };

  std::string_view src_;
  std::vector<Token> toks_;
  size_t i_ = 0;
  Arena& arena_;
  bool generic_;
  int depth_ = 0;
  // Inside a column definition NOT NULL and COLLATE end the expression: they
  // are the column's own options.
  bool in_column_def_ = false;
};

// Takes one nesting level until the end of the enclosing block.
#define DZ_NEST()              \
  DZ_CHECK(enter());           \
  Leave dz_leave_ { depth_ }

}  // namespace dz::sql::parser
