#include "sql/access/key_values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sql/access/expr_walk.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/eval/collate.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/session.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/parser/debug_render.hpp"
#include "sql/schema/gin_keys.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/select/expr_properties.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The smallest n whose double value satisfies `pred` (monotone in n).
template <class Pred>
std::optional<int64_t> smallest_integer(Pred pred) {
  if (!pred(kMax)) return std::nullopt;
  int64_t lo = kMin, hi = kMax;  // pred(hi) holds
  if (pred(lo)) return lo;
  while (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) > 1) {  // pred(lo) fails
    const int64_t mid = static_cast<int64_t>(static_cast<uint64_t>(lo) + (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)) / 2);
    if (pred(mid)) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

int64_t saturating_i64(double r) {
  if (r >= 9223372036854775808.0) return kMax;
  if (r < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(r);
}

std::optional<KeyValue> integer_key(BinaryOperator op, double r) {
  if (!std::isfinite(r)) return std::nullopt;
  switch (op) {
    case BinaryOperator::Eq: {
      const int64_t n = saturating_i64(r);
      if (static_cast<double>(n) != r) return std::nullopt;
      if (n > kMin && static_cast<double>(n - 1) == r) return std::nullopt;
      if (n < kMax && static_cast<double>(n + 1) == r) return std::nullopt;
      if (n == kMax) return std::nullopt;  // 2^63 is no 64-bit integer
      return KeyValue{BinaryOperator::Eq, Value::integer(n)};
    }
    case BinaryOperator::Lt:
    case BinaryOperator::GtEq: {
      auto n = smallest_integer([r](int64_t x) { return static_cast<double>(x) >= r; });
      if (!n) return std::nullopt;
      return KeyValue{op == BinaryOperator::Lt ? BinaryOperator::Lt : BinaryOperator::GtEq, Value::integer(*n)};
    }
    case BinaryOperator::Gt:
    case BinaryOperator::LtEq: {
      auto n = smallest_integer([r](int64_t x) { return static_cast<double>(x) > r; });
      if (!n) return std::nullopt;
      return KeyValue{op == BinaryOperator::LtEq ? BinaryOperator::Lt : BinaryOperator::GtEq, Value::integer(*n)};
    }
    default: return std::nullopt;
  }
}

bool ieq(std::string_view a, std::string_view b) {
  return str_to_ascii_lowercase(a) == str_to_ascii_lowercase(b);
}

std::optional<size_t> column_ref_position(const Expr& e, const TableSchema& table) {
  if (const auto* c = e.as<expr::Column>()) return table.find_column(c->name);
  if (const auto* q = e.as<expr::QualifiedColumn>()) return table.find_column(q->column);
  return std::nullopt;
}

bool is_literal_or_parameter(const Expr& e) { return e.as<expr::Literal>() || e.as<expr::Parameter>(); }

// The normalised text of a key expression: names folded, the operands of
// commutative operators in a fixed order.
std::string shape_text(const Expr& e) {
  using namespace expr;
  if (const auto* lit = e.as<Literal>()) return "L(" + debug_string(lit->value) + ")";
  if (const auto* c = e.as<Column>()) return "C(" + str_to_ascii_lowercase(c->name) + ")";
  if (const auto* q = e.as<QualifiedColumn>()) return "C(" + str_to_ascii_lowercase(q->column) + ")";
  if (const auto* f = e.as<Function>()) {
    std::string s = "F(" + str_to_ascii_lowercase(f->name);
    for (const Expr& a : f->args) s += "," + shape_text(a);
    return s + ")";
  }
  if (const auto* b = e.as<BinaryOp>()) {
    std::string l = shape_text(*b->left), r = shape_text(*b->right);
    if ((b->op == BinaryOperator::Add || b->op == BinaryOperator::Mul || b->op == BinaryOperator::And ||
         b->op == BinaryOperator::Or) &&
        r < l) {
      std::swap(l, r);
    }
    return "B(" + std::to_string(static_cast<int>(b->op)) + "," + l + "," + r + ")";
  }
  if (const auto* u = e.as<UnaryOp>()) return "U(" + std::to_string(static_cast<int>(u->op)) + "," + shape_text(*u->expr) + ")";
  if (const auto* c = e.as<Cast>()) {
    return "T(" + shape_text(*c->expr) + "," + std::to_string(c->data_type.tag()) + "," +
           std::to_string(c->data_type.dim()) + ")";
  }
  if (const auto* c = e.as<Collate>()) {
    return "K(" + shape_text(*c->expr) + "," + std::to_string(static_cast<int>(c->collation)) + ")";
  }
  return "O(" + debug_string(e) + ")";
}

}  // namespace

namespace {

// Set while a statement one of whose computed bounds fails is planned.
thread_local bool tl_plain_bounds = false;

// A literal or `$N`.
bool plain_operand(const Expr& e) { return e.as<expr::Literal>() || e.as<expr::Parameter>(); }

// An operand that is more than a literal or `$N`, the same for every row,
// whose evaluation fails.
bool computed_bound_fails(const Expr& e) {
  if (plain_operand(e) || !expr_is_row_independent(e)) return false;
  return !eval_const_expr(e, nullptr).has_value();
}

bool any_bound_fails(const std::vector<Expr>& items) {
  return std::any_of(items.begin(), items.end(), [](const Expr& item) { return computed_bound_fails(item); });
}

}  // namespace

PlainBoundsOnly::PlainBoundsOnly(bool on) : outer_(tl_plain_bounds) { tl_plain_bounds = outer_ || on; }

PlainBoundsOnly::~PlainBoundsOnly() { tl_plain_bounds = outer_; }

bool expr_is_key_constant(const Expr& e) {
  if (plain_operand(e)) return true;
  return !tl_plain_bounds && expr_is_row_independent(e) && expr_explicit_collation(e) == kNoCollationCode;
}

std::optional<Value> expr_constant_value(const Expr& e) {
  if (const auto* lit = e.as<expr::Literal>()) return lit->value;
  if (const auto* p = e.as<expr::Parameter>()) {
    const auto& params = thread_parameters();
    if (p->index == 0 || p->index > params.size()) return std::nullopt;
    return params[p->index - 1];
  }
  // Under plain bounds, calls and casts of constants still read as bounds.
  const bool key_constant = tl_plain_bounds ? (e.as<expr::Function>() || e.as<expr::Cast>()) &&
                                                  expr_is_row_independent(e)
                                            : expr_is_key_constant(e);
  if (!key_constant) return std::nullopt;
  auto v = eval_const_expr(e, nullptr);
  if (!v) return std::nullopt;
  return std::move(*v);
}

bool conjunct_bound_fails(const Expr& c) {
  const auto column = [](const Expr& e) { return e.as<expr::Column>() || e.as<expr::QualifiedColumn>(); };
  if (const auto* b = c.as<expr::BinaryOp>()) {
    if (b->op != BinaryOperator::Eq && (b->op < BinaryOperator::Lt || b->op > BinaryOperator::GtEq)) return false;
    return (column(*b->left) && computed_bound_fails(*b->right)) ||
           (column(*b->right) && computed_bound_fails(*b->left));
  }
  if (const auto* b = c.as<expr::Between>()) {
    return !b->negated && column(*b->expr) && (computed_bound_fails(*b->low) || computed_bound_fails(*b->high));
  }
  if (const auto* in = c.as<expr::InList>()) return !in->negated && column(*in->expr) && any_bound_fails(in->list);
  if (const auto* q = c.as<expr::Quantified>(); q != nullptr && q->right.array && column(*q->left)) {
    const Expr& array = **q->right.array;
    if (const auto* literal = array.as<expr::ArrayLiteral>()) return any_bound_fails(literal->elements);
    return computed_bound_fails(array);
  }
  return false;
}

std::optional<KeyValue> coerce_key_value(const DataType& type, BinaryOperator op, const Value& v) {
  if (value_contains_interval(v)) return std::nullopt;
  if (type.is(K::Integer)) {
    if (v.is(K::Integer)) return KeyValue{op, v};
    if (v.is(K::Real)) return integer_key(op, v.as_real());
    return std::nullopt;
  }
  if (type.is(K::Real)) {
    double r;
    if (v.is(K::Integer)) {
      r = static_cast<double>(v.as_integer());
    } else if (v.is(K::Real)) {
      r = v.as_real();
    } else {
      return std::nullopt;
    }
    if (std::isnan(r)) return std::nullopt;
    if (r != 0.0) return KeyValue{op, Value::real(r)};
    switch (op) {
      case BinaryOperator::Lt:
      case BinaryOperator::GtEq: return KeyValue{op, Value::real(-0.0)};
      case BinaryOperator::Gt:
      case BinaryOperator::LtEq: return KeyValue{op, Value::real(0.0)};
      default: return std::nullopt;
    }
  }
  if (v.kind() != type.kind()) return std::nullopt;
  if (type.is(K::Vector) && v.as_vector().size() != type.dim()) return std::nullopt;
  return KeyValue{op, v};
}

void collect_between_predicates(const Expr& where, const TableSchema& table, std::vector<ColumnPredicate>& out) {
  const Expr* node = &where;
  std::vector<const Expr*> rights;
  while (node != nullptr) {
    if (const auto* a = node->as<expr::BinaryOp>(); a != nullptr && a->op == BinaryOperator::And) {
      rights.push_back(&*a->right);
      node = &*a->left;
      continue;
    }
    if (const auto* b = node->as<expr::Between>(); b != nullptr && !b->negated) {
      const auto position = column_ref_position(*b->expr, table);
      auto low = expr_constant_value(*b->low);
      auto high = expr_constant_value(*b->high);
      if (position && low && high) {
        out.push_back(ColumnPredicate{std::move(*low), *position, BinaryOperator::GtEq});
        out.push_back(ColumnPredicate{std::move(*high), *position, BinaryOperator::LtEq});
      }
    }
    if (rights.empty()) break;
    node = rights.back();
    rights.pop_back();
  }
}

bool expr_debug_eq(const Expr& a, const Expr& b) { return debug_string(a) == debug_string(b); }

bool key_expr_shape_eq(const Expr& a, const Expr& b) { return shape_text(a) == shape_text(b); }

bool partial_index_implied(const IndexDef& index, const Expr& where, const std::vector<const Expr*>& conjuncts) {
  if (!index.predicate_expr) return true;
  const Expr& pred = **index.predicate_expr;
  const std::string pred_text = debug_string(pred);
  if (debug_string(where) == pred_text) return true;
  for (const Expr* c : conjuncts) {
    if (debug_string(*c) == pred_text) return true;
  }
  const auto* not_null = pred.as<expr::IsNotNull>();
  const auto* column = not_null != nullptr ? not_null->expr->as<expr::Column>() : nullptr;
  if (column == nullptr) return false;
  auto names_column = [&](const Expr& e) {
    const auto* c = e.as<expr::Column>();
    return c != nullptr && ieq(c->name, column->name);
  };
  for (const Expr* c : conjuncts) {
    if (const auto* nn = c->as<expr::IsNotNull>(); nn != nullptr && names_column(*nn->expr)) return true;
    if (const auto* b = c->as<expr::BinaryOp>();
        b != nullptr && b->op >= BinaryOperator::Eq && b->op <= BinaryOperator::GtEq &&
        (names_column(*b->left) || names_column(*b->right))) {
      return true;
    }
  }
  return false;
}

std::optional<DataType> key_expr_type(const Expr& e) {
  if (const auto* c = e.as<expr::Collate>()) return key_expr_type(*c->expr);
  if (const auto* c = e.as<expr::Cast>()) {
    const DataType& t = c->data_type;
    if (t.is(K::Integer) || t.is(K::Real) || t.is(K::Text)) return t;
    return std::nullopt;
  }
  if (const auto* f = e.as<expr::Function>()) {
    static constexpr std::string_view kText[] = {"HEX",    "TRIM",   "LOWER",   "UPPER",  "LTRIM",    "RTRIM",
                                                 "SUBSTR", "CONCAT", "TYPEOF", "REPLACE", "SUBSTRING"};
    const std::string upper = str_to_ascii_uppercase(f->name);
    if (std::find(std::begin(kText), std::end(kText), upper) != std::end(kText)) return DataType(K::Text);
  }
  return std::nullopt;
}

std::optional<Value> match_expression_key(const TableSchema& table, const IndexDef& index,
                                          const std::vector<const Expr*>& conjuncts) {
  const auto* key = std::get_if<ExpressionKey>(&index.keys.front());
  if (key == nullptr) return std::nullopt;
  const Expr& indexed = *key->expr;
  if (expr_contains_parameter(indexed)) return std::nullopt;
  const auto type = key_expr_type(indexed);
  if (!type) return std::nullopt;
  const bool strict = type->is(K::Integer) || type->is(K::Real) || expr_explicit_collation(indexed) != 255;
  const ColumnMap& columns = table.ensure_column_map();
  for (const Expr* c : conjuncts) {
    const auto* eq = c->as<expr::BinaryOp>();
    if (eq == nullptr || eq->op != BinaryOperator::Eq) continue;
    const Expr* constant_side;
    const Expr* query;
    if (is_literal_or_parameter(*eq->left)) {
      constant_side = &*eq->left;
      query = &*eq->right;
    } else if (is_literal_or_parameter(*eq->right)) {
      constant_side = &*eq->right;
      query = &*eq->left;
    } else {
      continue;
    }
    const bool matches = (!strict && expr_explicit_collation(*query) == 255) ? key_expr_shape_eq(*query, indexed)
                                                                              : expr_debug_eq(*query, indexed);
    if (!matches) continue;
    auto constant = expr_constant_value(*constant_side);
    if (!constant) return std::nullopt;
    auto converted = coerce_key_value(*type, BinaryOperator::Eq, *constant);
    if (!converted) return std::nullopt;
    if (converted->value.is(K::Text)) {
      const uint8_t governing = comparison_collation(*eq->left, *eq->right, &columns);
      if (governing != 255 && governing != 0) continue;
    }
    return std::move(converted->value);
  }
  return std::nullopt;
}

namespace {

// Collects the lexemes every match must hold; answers whether the node is
// satisfied by them.
bool required_lexemes(const fts::TsQueryNode& n, std::vector<std::string>& out) {
  using Kind = fts::TsQueryNode::Kind;
  switch (n.kind) {
    case Kind::Lexeme:
      if (n.prefix) return false;
      out.push_back(n.lexeme);
      return true;
    case Kind::And: {
      const bool l = required_lexemes(*n.left, out);
      const bool r = required_lexemes(*n.right, out);
      return l || r;
    }
    case Kind::Phrase: {
      const bool l = required_lexemes(*n.left, out);
      const bool r = required_lexemes(*n.right, out);
      return l && r;
    }
    default: return false;
  }
}

bool pure_conjunction(const fts::TsQueryNode& n) {
  using Kind = fts::TsQueryNode::Kind;
  if (n.kind == Kind::Lexeme) return !n.prefix && n.weight_mask == 0;
  if (n.kind == Kind::And) return pure_conjunction(*n.left) && pure_conjunction(*n.right);
  return false;
}

}  // namespace

std::optional<std::vector<std::vector<uint8_t>>> build_inverted_scan_keys(const Value& constant,
                                                                          InvertedIndexKind::Kind kind,
                                                                          uint8_t kind_param) {
  std::vector<std::vector<uint8_t>> keys;
  if (kind == InvertedIndexKind::Kind::Fts) {
    if (!constant.is(K::TsQuery)) return std::nullopt;
    auto tree = fts::TsQuery::decode(constant.as_bytes());
    if (!tree) return std::nullopt;
    std::vector<std::string> lexemes;
    if (!required_lexemes(**tree, lexemes) || lexemes.empty()) return std::nullopt;
    std::sort(lexemes.begin(), lexemes.end());
    lexemes.erase(std::unique(lexemes.begin(), lexemes.end()), lexemes.end());
    for (const std::string& l : lexemes) keys.emplace_back(l.begin(), l.end());
    return keys;
  }
  if (kind == InvertedIndexKind::Kind::Gin) {
    if (!constant.is(K::Json) && !constant.is(K::Jsonb)) return std::nullopt;
    auto entries = json_gin_keys(constant, kind_param, nullptr);
    if (!entries) return std::nullopt;
    for (auto& e : *entries) {
      if (kind_param == static_cast<uint8_t>(GinOpclass::JsonbOps) && !e.empty() && e[0] == 1) continue;
      keys.push_back(std::move(e));
    }
    return keys;
  }
  return std::nullopt;
}

bool inverted_scan_recheck(InvertedIndexKind::Kind kind, const Value& constant) {
  if (kind != InvertedIndexKind::Kind::Fts || !constant.is(K::TsQuery)) return true;
  auto tree = fts::TsQuery::decode(constant.as_bytes());
  if (!tree) return true;
  return !pure_conjunction(**tree);
}

bool expr_contains_parameter(const Expr& e) {
  bool found = false;
  walk_expr(e, [&](const Expr& n) {
    if (n.as<expr::Parameter>()) {
      found = true;
    } else if (n.as<expr::InSubquery>() || n.as<expr::Exists>() || n.as<expr::ScalarSubquery>() ||
               n.as<expr::Quantified>()) {
      // Subquery bodies: their rendering names every parameter node.
      found = debug_string(n).find("Parameter(") != std::string::npos;
    }
    return !found;
  });
  return found;
}

}  // namespace dz::sql
