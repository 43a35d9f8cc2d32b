#include "sql/compiled/plan_extraction.hpp"

#include "sql/parser/convert/expr_checks.hpp"

namespace dz::sql {

namespace {

using BO = BinaryOperator;

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = fold(c);
  return out;
}

bool names_column_ignoring_case(const Expr& e, std::string_view column) {
  if (const auto* c = e.as<expr::Column>()) return equal_ignoring_ascii_case(c->name, column);
  if (const auto* q = e.as<expr::QualifiedColumn>()) return equal_ignoring_ascii_case(q->column, column);
  return false;
}

std::optional<KeyOperand> operand_of(const Expr& e) {
  if (const auto* lit = e.as<expr::Literal>()) return KeyOperand{lit->value};
  if (const auto* p = e.as<expr::Parameter>()) return KeyOperand{p->index};
  return std::nullopt;
}

BO mirrored(BO op) {
  switch (op) {
    case BO::Lt: return BO::Gt;
    case BO::Gt: return BO::Lt;
    case BO::LtEq: return BO::GtEq;
    case BO::GtEq: return BO::LtEq;
    default: return op;
  }
}

std::optional<size_t> find_column_position(std::span<const ColumnDef> columns, std::string_view lower_name) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == lower_name) return i;
  }
  return std::nullopt;
}

}  // namespace

bool collect_key_range_bounds(const Expr& start, std::string_view column, std::vector<KeyRangeBound>& bounds) {
  const Expr* e = &start;
  while (true) {
    const auto* b = e->as<expr::BinaryOp>();
    if (b == nullptr) return false;
    if (b->op == BO::And) {
      if (!collect_key_range_bounds(*b->left, column, bounds)) return false;
      e = &*b->right;
      continue;
    }
    if (b->op != BO::Lt && b->op != BO::Gt && b->op != BO::LtEq && b->op != BO::GtEq) return false;
    if (names_column_ignoring_case(*b->left, column)) {
      auto operand = operand_of(*b->right);
      if (!operand) return false;
      bounds.push_back(KeyRangeBound{b->op, std::move(*operand)});
      return true;
    }
    if (names_column_ignoring_case(*b->right, column)) {
      auto operand = operand_of(*b->left);
      if (!operand) return false;
      bounds.push_back(KeyRangeBound{mirrored(b->op), std::move(*operand)});
      return true;
    }
    return false;
  }
}

bool expr_names_column(std::string_view lower_name, const Expr& e) {
  if (const auto* c = e.as<expr::Column>()) return lower(c->name) == lower_name;
  if (const auto* q = e.as<expr::QualifiedColumn>()) return lower(q->column) == lower_name;
  return false;
}

std::optional<size_t> resolve_primary_key_ref(const PrimaryKeyTarget& target, const Expr& e) {
  std::string_view name;
  if (const auto* q = e.as<expr::QualifiedColumn>()) {
    if (!equal_ignoring_ascii_case(q->table, target.reference_name)) return std::nullopt;
    name = q->column;
  } else if (const auto* c = e.as<expr::Column>()) {
    if (target.name_in_other_tables && target.name_in_other_tables(c->name)) return std::nullopt;
    name = c->name;
  } else {
    return std::nullopt;
  }
  const auto& columns = target.table.columns;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!equal_ignoring_ascii_case(columns[i].name, name)) continue;
    const auto& pk = target.table.primary_key;
    for (size_t k = 0; k < pk.size(); ++k) {
      if (pk[k] == i) return k;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<KeyOperand>> bind_primary_key_equalities(const PrimaryKeyTarget& target, const Expr& e) {
  const TableSchema& table = target.table;
  if (table.primary_key.empty()) return std::nullopt;
  for (auto p : table.primary_key) {
    const ColumnDef& c = table.columns[p];
    if ((c.data_type.is(ValueKind::Text) && c.collation != Collation::Binary) ||
        (c.data_type.is(ValueKind::Interval) && c.collation == Collation::IntervalLength)) {
      return std::nullopt;
    }
  }
  std::vector<std::optional<KeyOperand>> slots(table.primary_key.size());
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr* node = stack.back();
    stack.pop_back();
    const auto* b = node->as<expr::BinaryOp>();
    if (b == nullptr) continue;
    if (b->op == BO::And) {
      stack.push_back(&*b->left);
      stack.push_back(&*b->right);
      continue;
    }
    if (b->op != BO::Eq) continue;
    std::optional<size_t> place = resolve_primary_key_ref(target, *b->left);
    std::optional<KeyOperand> operand;
    if (place) operand = operand_of(*b->right);
    if (!place || !operand) {
      place = resolve_primary_key_ref(target, *b->right);
      operand = place ? operand_of(*b->left) : std::nullopt;
    }
    if (place && operand && !slots[*place]) slots[*place] = std::move(*operand);
  }
  std::vector<KeyOperand> out;
  for (auto& s : slots) {
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

bool select_items_aggregate_or_subquery(std::span<const SelectColumn> items) {
  for (const SelectColumn& c : items) {
    if (!c.expr) continue;
    if (expr_contains_aggregate(**c.expr, false) || expr_contains_subquery(**c.expr)) return true;
  }
  return false;
}

std::optional<std::vector<size_t>> projection_column_positions(std::span<const SelectColumn> items,
                                                               std::span<const ColumnDef> columns) {
  std::vector<size_t> out;
  for (const SelectColumn& item : items) {
    if (item.kind == SelectColumn::Kind::AllColumns) {
      for (size_t i = 0; i < columns.size(); ++i) out.push_back(i);
      continue;
    }
    if (item.kind != SelectColumn::Kind::Expr) return std::nullopt;
    const Expr& e = **item.expr;
    std::optional<size_t> p;
    if (const auto* c = e.as<expr::Column>()) {
      p = find_column_position(columns, lower(c->name));
    } else if (const auto* q = e.as<expr::QualifiedColumn>()) {
      p = find_column_position(columns, lower(q->column));
    } else {
      return std::nullopt;
    }
    if (!p) return std::nullopt;
    out.push_back(*p);
  }
  return out;
}

}  // namespace dz::sql
