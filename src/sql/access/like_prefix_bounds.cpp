#include "sql/access/like_prefix_bounds.hpp"

#include <string>
#include <vector>

#include "sql/access/access_path.hpp"
#include "sql/access/key_values.hpp"
#include "sql/eval/like.hpp"

namespace dz::sql {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The smallest ASCII text above every text that starts with `s` (ASCII):
// trailing DELs dropped, the last byte raised; none when nothing is left.
std::optional<std::string> successor(std::string s) {
  while (!s.empty() && s.back() == '\x7f') s.pop_back();
  if (s.empty()) return std::nullopt;
  s.back() = static_cast<char>(s.back() + 1);
  return s;
}

bool column_leads_a_binary_key(const TableSchema& table, size_t position) {
  if (!table.primary_key.empty() && table.primary_key[0] == position) return true;
  for (const IndexDef& index : table.indexes) {
    if (index.is_inverted() || index.keys.empty()) continue;
    const auto* key = std::get_if<ColumnKey>(&index.keys.front());
    if (key != nullptr && key->position == position && key->collation == Collation::Binary) return true;
  }
  return false;
}

Expr compared(const Expr& column, BinaryOperator op, std::string text) {
  return Expr(expr::BinaryOp{Box<Expr>(column), op, Box<Expr>(Expr(expr::Literal{Value::text(std::move(text))}))});
}

Expr both(Expr a, Expr b, BinaryOperator op) { return Expr(expr::BinaryOp{Box<Expr>(std::move(a)), op, Box<Expr>(std::move(b))}); }

// `column >= low AND column < successor(high)` (no upper bound past the
// last ASCII text).
Expr stretch(const Expr& column, std::string low, std::string high) {
  Expr from = compared(column, BinaryOperator::GtEq, std::move(low));
  std::optional<std::string> past = successor(std::move(high));
  if (!past) return from;
  return both(std::move(from), compared(column, BinaryOperator::Lt, std::move(*past)), BinaryOperator::And);
}

std::optional<Expr> bounds_of(const TableSchema& table, const Expr& conjunct) {
  const auto* like = conjunct.as<expr::Like>();
  if (like == nullptr || like->negated || like->escape) return std::nullopt;
  std::optional<size_t> position;
  if (const auto* c = like->expr->as<expr::Column>()) position = table.find_column(c->name);
  if (const auto* q = like->expr->as<expr::QualifiedColumn>()) position = table.find_column(q->column);
  if (!position) return std::nullopt;
  const ColumnDef& column = table.columns[*position];
  if (!column.data_type.is(ValueKind::Text) || column.collation != Collation::Binary || column.is_virtual() ||
      !column_leads_a_binary_key(table, *position)) {
    return std::nullopt;
  }
  if (!expr_is_key_constant(*like->pattern)) return std::nullopt;
  const std::optional<Value> pattern = expr_constant_value(*like->pattern);
  if (!pattern || !pattern->is(ValueKind::Text) || pattern->as_text().size() > kLikePatternMaxBytes) {
    return std::nullopt;
  }
  std::string prefix;
  for (const char c : pattern->as_text()) {
    if (c == '%' || c == '_' || static_cast<unsigned char>(c) >= 0x80) break;
    prefix.push_back(c);
  }
  if (prefix.empty()) return std::nullopt;
  std::string up = prefix, low = prefix;
  for (char& c : up) c = upper(c);
  for (char& c : low) c = lower(c);
  if (!is_ascii_letter(prefix[0])) return stretch(*like->expr, std::move(up), std::move(low));
  std::string low_first = up;
  low_first[0] = low[0];
  std::string up_last = low;
  up_last[0] = up[0];
  return both(stretch(*like->expr, std::move(up), std::move(up_last)),
              stretch(*like->expr, std::move(low_first), std::move(low)), BinaryOperator::Or);
}

}  // namespace

std::optional<Expr> where_with_like_prefix_bounds(const TableSchema& table, const Expr& where) {
  std::optional<Expr> out;
  for (const Expr* conjunct : split_conjuncts(where)) {
    std::optional<Expr> bounds = bounds_of(table, *conjunct);
    if (!bounds) continue;
    out = both(out ? std::move(*out) : where, std::move(*bounds), BinaryOperator::And);
  }
  return out;
}

}  // namespace dz::sql
