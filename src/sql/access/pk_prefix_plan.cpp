#include "sql/access/pk_prefix_plan.hpp"

#include <algorithm>

#include <absl/container/inlined_vector.h>

#include "sql/access/key_values.hpp"
#include "sql/encoding/key_codec.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

bool is_column_ref(const Expr& e) { return e.as<expr::Column>() || e.as<expr::QualifiedColumn>(); }

// `column op value` or `value op column` as written, not folded; the value
// a key constant.
bool is_plain_comparison(const Expr& conjunct) {
  const auto* op = conjunct.as<expr::BinaryOp>();
  return op != nullptr && ((is_column_ref(*op->left) && expr_is_key_constant(*op->right)) ||
                           (is_column_ref(*op->right) && expr_is_key_constant(*op->left)));
}

bool is_range_op(BinaryOperator op) {
  return op == BinaryOperator::Lt || op == BinaryOperator::Gt || op == BinaryOperator::LtEq ||
         op == BinaryOperator::GtEq;
}

// Whether the key's encoding of the column orders its values as they
// compare: binary-collated text and the kinds whose encoding keeps order.
bool orders_by_key(const ColumnDef& def) {
  const K t = def.data_type.kind();
  const bool keyable = t == K::Integer || t == K::Text || t == K::Blob || t == K::Boolean || t == K::Time ||
                       t == K::Date || t == K::Timestamp;
  return keyable && (t != K::Text || def.collation == Collation::Binary);
}

// Whether equal or ordered key bytes decide the comparison itself: an
// INTEGER or a binary-collated TEXT column.
bool decided_by_key(const ColumnDef& def) {
  return def.data_type.is(K::Integer) || (def.data_type.is(K::Text) && def.collation == Collation::Binary);
}

using Decided = absl::InlinedVector<bool, 8>;

bool names_column(const Expr& e, const TableSchema& table, size_t column) {
  std::optional<size_t> at;
  if (const auto* c = e.as<expr::Column>()) at = table.find_column(c->name);
  if (const auto* q = e.as<expr::QualifiedColumn>()) at = table.find_column(q->column);
  return at && *at == column;
}

// The comparisons and BETWEENs of constants with `column`, as bounds in its
// key type, each conjunct taken marked in `decided`; none when there are
// none or one does not convert.
std::vector<RangeBound> column_bounds(const TableSchema& table, size_t column,
                                      const std::vector<const Expr*>& conjuncts,
                                      const std::vector<std::optional<ColumnPredicate>>& predicates,
                                      Decided& decided) {
  const DataType& type = table.columns[column].data_type;
  std::vector<RangeBound> bounds;
  auto add = [&](BinaryOperator op, const Value& v) {
    std::optional<KeyValue> converted = coerce_key_value(type, op, v);
    if (!converted) return false;
    bounds.push_back(RangeBound{converted->op, std::move(converted->value)});
    return true;
  };
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    const auto& pred = predicates[i];
    if (pred) {
      if (!is_range_op(pred->op) || pred->column != column || !is_plain_comparison(*conjuncts[i])) continue;
      if (!add(pred->op, pred->value)) return {};
      decided[i] = true;
      continue;
    }
    const auto* between = conjuncts[i]->as<expr::Between>();
    if (between == nullptr || between->negated || !names_column(*between->expr, table, column)) continue;
    if (!expr_is_key_constant(*between->low) || !expr_is_key_constant(*between->high)) continue;
    std::optional<Value> low = expr_constant_value(*between->low);
    std::optional<Value> high = expr_constant_value(*between->high);
    if (!low || !high) continue;
    if (!add(BinaryOperator::GtEq, *low) || !add(BinaryOperator::LtEq, *high)) return {};
    decided[i] = true;
  }
  return bounds;
}

}  // namespace

std::vector<RangeBound> key_column_bounds(const TableSchema& table, size_t column,
                                          const std::vector<const Expr*>& conjuncts) {
  if (!orders_by_key(table.columns[column])) return {};
  std::vector<std::optional<ColumnPredicate>> predicates;
  predicates.reserve(conjuncts.size());
  for (const Expr* c : conjuncts) predicates.push_back(ColumnPredicate::from_conjunct(*c, table));
  Decided decided(conjuncts.size(), false);
  return column_bounds(table, column, conjuncts, predicates, decided);
}

std::optional<path::PkPrefix> plan_pk_prefix(const TableSchema& table, const std::vector<const Expr*>& conjuncts,
                                             const std::vector<std::optional<ColumnPredicate>>& predicates) {
  if (table.primary_key.empty()) return std::nullopt;
  path::PkPrefix prefix;
  // The conjuncts the stretch decides, when its columns' key bytes do.
  Decided decided(conjuncts.size(), false);
  bool by_key = true;
  for (size_t k = 0; k < table.primary_key.size(); ++k) {
    const size_t column = table.primary_key[k];
    if (std::find(table.primary_key.begin(), table.primary_key.begin() + k, column) !=
        table.primary_key.begin() + k) {
      break;
    }
    std::optional<Value> found;
    size_t at = 0;
    for (size_t i = 0; i < conjuncts.size(); ++i) {
      const auto& pred = predicates[i];
      if (!pred || pred->op != BinaryOperator::Eq || pred->column != column) continue;
      if (!is_plain_comparison(*conjuncts[i])) continue;
      found = pred->value;
      at = i;
      break;
    }
    if (!found) break;
    const ColumnDef& def = table.columns[column];
    if (found->kind() != def.data_type.kind() || !orders_by_key(def)) break;
    decided[at] = true;
    by_key = by_key && decided_by_key(def);
    encode_key_value(prefix.prefix_key, *found);
    prefix.prefix_values.push_back(std::move(*found));
  }
  const size_t depth = prefix.prefix_values.size();
  if (depth == table.primary_key.size()) return std::nullopt;
  // The column after the prefix, once in the key, may bound the stretch (a
  // single-column key's range is the key-range rule's).
  const size_t next = table.primary_key[depth];
  const bool repeated =
      std::find(table.primary_key.begin(), table.primary_key.begin() + depth, next) != table.primary_key.begin() + depth;
  if (table.primary_key.size() > 1 && !repeated && orders_by_key(table.columns[next])) {
    Decided ranged = decided;
    prefix.bounds = column_bounds(table, next, conjuncts, predicates, ranged);
    if (!prefix.bounds.empty()) {
      decided = std::move(ranged);
      by_key = by_key && decided_by_key(table.columns[next]);
    }
  }
  if (depth == 0 && prefix.bounds.empty()) return std::nullopt;
  prefix.exact = by_key && std::all_of(decided.begin(), decided.end(), [](bool d) { return d; });
  return prefix;
}

}  // namespace dz::sql
