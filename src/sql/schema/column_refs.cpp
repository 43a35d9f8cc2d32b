#include "sql/schema/column_refs.hpp"

#include <algorithm>

#include "sql/parser/expr_walk.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql {

namespace {

std::optional<size_t> column_named(std::span<const ColumnDef> columns, std::string_view n) {
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = columns[i].name;
    if (name == n) return i;
    if (name.size() > n.size() && name.compare(name.size() - n.size(), n.size(), n) == 0 &&
        name[name.size() - n.size() - 1] == '.') {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<size_t> qualified_column(std::span<const ColumnDef> columns, std::string_view q, std::string_view n) {
  std::string full;
  full.reserve(q.size() + 1 + n.size());
  full.append(q).append(".").append(n);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == full) return i;
  }
  std::optional<size_t> only;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name != n) continue;
    if (only) return std::nullopt;
    only = i;
  }
  return only;
}

std::optional<int64_t> integer_literal(const Expr& e) {
  const auto* lit = e.as<expr::Literal>();
  if (lit == nullptr || !lit->value.is(ValueKind::Integer)) return std::nullopt;
  return lit->value.as_integer();
}

// c * n or n * c.
std::optional<std::pair<size_t, int64_t>> column_times_literal(std::span<const ColumnDef> cols, const Expr& e) {
  const auto* op = e.as<expr::BinaryOp>();
  if (op == nullptr || op->op != BinaryOperator::Mul) return std::nullopt;
  if (auto c = resolve_column_ref(cols, *op->left)) {
    if (auto n = integer_literal(*op->right)) return std::make_pair(*c, *n);
  }
  if (auto n = integer_literal(*op->left)) {
    if (auto c = resolve_column_ref(cols, *op->right)) return std::make_pair(*c, *n);
  }
  return std::nullopt;
}

}  // namespace

void collect_column_refs(const Expr& e, std::span<const ColumnDef> columns, std::vector<size_t>& out) {
  // The shared walk uses a work list, so long operator chains do not recurse.
  walk_operands(e, [&](const Expr& node) {
    if (const auto* c = node.as<expr::Column>()) {
      if (auto p = column_named(columns, c->name)) out.push_back(*p);
    } else if (const auto* q = node.as<expr::QualifiedColumn>()) {
      if (auto p = qualified_column(columns, q->table, q->column)) out.push_back(*p);
    }
    return WalkStep::Descend;
  });
}

void sort_unique_positions(std::vector<size_t>& p) {
  if (p.size() <= 20) {
    for (size_t i = 1; i < p.size(); ++i) {
      for (size_t j = i; j > 0 && p[j - 1] > p[j]; --j) std::swap(p[j - 1], p[j]);
    }
  } else {
    std::sort(p.begin(), p.end());
  }
  p.erase(std::unique(p.begin(), p.end()), p.end());
}

std::vector<size_t> collect_column_refs_sorted(const Expr& e, std::span<const ColumnDef> columns) {
  std::vector<size_t> out;
  collect_column_refs(e, columns, out);
  sort_unique_positions(out);
  return out;
}

std::optional<size_t> resolve_column_ref(std::span<const ColumnDef> columns, const Expr& e) {
  std::string_view name;
  if (const auto* c = e.as<expr::Column>()) {
    name = c->name;
  } else if (const auto* q = e.as<expr::QualifiedColumn>()) {
    name = q->column;
  } else {
    return std::nullopt;
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if (str_eq_ignore_ascii_case(columns[i].name, name)) return i;
  }
  return std::nullopt;
}

ColumnExprShape match_column_expr_pattern(const Expr& e, const TableSchema& table) {
  const std::span<const ColumnDef> cols = table.columns;
  if (auto lin = column_times_literal(cols, e)) {
    return {ColumnExprShape::Kind::Linear, lin->first, 0, lin->second, 0};
  }
  const auto* add = e.as<expr::BinaryOp>();
  if (add == nullptr || add->op != BinaryOperator::Add) return {};
  auto c1 = resolve_column_ref(cols, *add->left);
  auto c2 = resolve_column_ref(cols, *add->right);
  if (c1 && c2) return {ColumnExprShape::Kind::ColumnSum, *c1, *c2, 0, 0};
  if (auto lin = column_times_literal(cols, *add->left)) {
    if (auto m = integer_literal(*add->right)) return {ColumnExprShape::Kind::Linear, lin->first, 0, lin->second, *m};
  }
  return {};
}

std::optional<Result<Value, SqlError>> compute_column_shape(const ColumnExprShape& shape, std::span<const Value> row) {
  using R = Result<Value, SqlError>;
  switch (shape.kind) {
    case ColumnExprShape::Kind::None: return std::nullopt;
    case ColumnExprShape::Kind::Linear: {
      const Value& v = row[shape.column];
      if (!v.is(ValueKind::Integer)) return std::nullopt;
      int64_t product, sum;
      if (__builtin_mul_overflow(v.as_integer(), shape.factor, &product) ||
          __builtin_add_overflow(product, shape.addend, &sum)) {
        return R(fail(SqlError::integer_overflow()));
      }
      return R(Value::integer(sum));
    }
    case ColumnExprShape::Kind::ColumnSum: {
      const Value& a = row[shape.column];
      const Value& b = row[shape.second];
      if (!a.is(ValueKind::Integer) || !b.is(ValueKind::Integer)) return std::nullopt;
      int64_t sum;
      if (__builtin_add_overflow(a.as_integer(), b.as_integer(), &sum)) return R(fail(SqlError::integer_overflow()));
      return R(Value::integer(sum));
    }
  }
  return std::nullopt;
}

}  // namespace dz::sql
