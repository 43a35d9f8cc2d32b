// The nearest-neighbour shape an ANN index can answer: ORDER BY a distance
// between an indexed VECTOR column and a constant, a LIMIT, and a WHERE whose
// equality and IN conjuncts on the index's filter columns become attribute
// filters searched inside the index. Everything else in the WHERE stays a
// residual predicate tested on each hit before it counts, so a filtered
// query never post-filters a fixed global top-k.
#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sql/access/decode_plans.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/stored_eval.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

struct FilterTerm {
  size_t slot = 0;
  std::vector<Value> values;
};

std::optional<size_t> column_named(const TableSchema& table, std::string_view name) {
  const std::string lower = str_to_ascii_lowercase(name);
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (str_to_ascii_lowercase(table.columns[i].name) == lower) return i;
  }
  return std::nullopt;
}

// The filter slot of a conjunct's tested column, none when the operand is not
// a bare column of the index's filter list. An explicit COLLATE makes the
// operand something else, so such a conjunct stays residual: the index's
// codes were made under the column's own collation.
std::optional<size_t> filter_slot_of(const Expr& operand, const TableSchema& table,
                                     std::span<const uint16_t> filter_columns) {
  std::optional<size_t> column;
  if (const auto* c = operand.as<expr::Column>()) column = column_named(table, c->name);
  if (const auto* q = operand.as<expr::QualifiedColumn>()) column = column_named(table, q->column);
  if (!column) return std::nullopt;
  for (size_t i = 0; i < filter_columns.size(); ++i) {
    if (filter_columns[i] == *column) return i;
  }
  return std::nullopt;
}

constexpr double kExactIntegerBound = 9007199254740992.0;  // 2^53

// A constant brought to the column's type: the value, nothing (it can never
// match, dropped from the term) or residual (false).
bool coerce_filter_value(const Value& v, const DataType& type, std::vector<Value>& out) {
  if (v.kind() == type.kind()) {
    if (type.is(K::Vector) && v.as_vector().size() != type.dim()) return false;
    out.push_back(v);
    return true;
  }
  if (v.is(K::Integer) && type.is(K::Real)) {
    const int64_t i = v.as_integer();
    if (std::fabs(static_cast<double>(i)) > kExactIntegerBound) return false;
    out.push_back(Value::real(static_cast<double>(i)));
    return true;
  }
  if (v.is(K::Real) && type.is(K::Integer)) {
    const double r = v.as_real();
    if (!std::isfinite(r)) return true;
    if (std::fabs(r) > kExactIntegerBound) return false;
    if (r != std::trunc(r)) return true;
    out.push_back(Value::integer(static_cast<int64_t>(r)));
    return true;
  }
  return false;
}

// The values of an equality or IN conjunct as a term; none makes the
// conjunct residual.
std::optional<FilterTerm> as_filter_term(const Expr& conjunct, const TableSchema& table,
                                         std::span<const uint16_t> filter_columns) {
  const Expr* operand = nullptr;
  std::vector<const Expr*> exprs;
  std::vector<Value> constants;
  if (const auto* op = conjunct.as<expr::BinaryOp>(); op != nullptr && op->op == BinaryOperator::Eq) {
    operand = &*op->left;
    exprs.push_back(&*op->right);
  } else if (const auto* in = conjunct.as<expr::InList>(); in != nullptr && !in->negated) {
    operand = &*in->expr;
    for (const Expr& e : in->list) exprs.push_back(&e);
  } else if (const auto* set = conjunct.as<expr::InSet>(); set != nullptr && !set->negated) {
    if (set->has_null) return std::nullopt;
    operand = &*set->expr;
    constants.assign(set->values.begin(), set->values.end());
  } else {
    return std::nullopt;
  }
  const std::optional<size_t> slot = filter_slot_of(*operand, table, filter_columns);
  if (!slot) return std::nullopt;
  for (const Expr* e : exprs) {
    if (e->as<expr::Collate>() != nullptr) return std::nullopt;
    auto v = eval_const_expr(*e, nullptr);
    if (!v) return std::nullopt;
    constants.push_back(std::move(*v));
  }
  const DataType& type = table.columns[filter_columns[*slot]].data_type;
  FilterTerm term{*slot, {}};
  for (const Value& v : constants) {
    if (v.is_null() || !coerce_filter_value(v, type, term.values)) return std::nullopt;
  }
  return term;
}

void collect_conjuncts(const Expr& e, std::vector<const Expr*>& out) {
  // Left-leaning AND chains are walked without recursing once per link.
  std::vector<const Expr*> pending{&e};
  while (!pending.empty()) {
    const Expr* node = pending.back();
    pending.pop_back();
    if (const auto* op = node->as<expr::BinaryOp>(); op != nullptr && op->op == BinaryOperator::And) {
      pending.push_back(&*op->right);
      pending.push_back(&*op->left);
    } else {
      out.push_back(node);
    }
  }
}

std::optional<Expr> and_chain(std::vector<const Expr*> conjuncts) {
  if (conjuncts.empty()) return std::nullopt;
  Expr chain = *conjuncts[0];
  for (size_t i = 1; i < conjuncts.size(); ++i) {
    chain = Expr(expr::BinaryOp{Box<Expr>(std::move(chain)), BinaryOperator::And, Box<Expr>(*conjuncts[i])});
  }
  return chain;
}

// The first ANN index of the metric whose only key is the plain column.
const IndexDef* find_ann_index(const TableSchema& table, size_t column, uint8_t metric) {
  for (const IndexDef& index : table.indexes) {
    if (index.kind.kind != IndexKind::Kind::Inverted || index.kind.inverted.kind != InvertedIndexKind::Kind::Ann) {
      continue;
    }
    if (static_cast<uint8_t>(index.kind.inverted.metric) != metric || index.keys.size() != 1) continue;
    const auto* key = std::get_if<ColumnKey>(&index.keys[0]);
    if (key != nullptr && key->position == column) return &index;
  }
  return nullptr;
}

// Whether a WHERE conjunct keeps every row without a distance out: the
// ORDER BY distance itself tested IS NOT NULL, or, where only a NULL vector
// lacks a distance (not under cosine), the vector column tested IS NOT NULL.
bool rules_out_null_distance(const Expr& conjunct, const expr::BinaryOp& order, size_t vector_column,
                             std::span<const float> query, const TableSchema& table) {
  const auto* test = conjunct.as<expr::IsNotNull>();
  if (test == nullptr) return false;
  const Expr* tested = &*test->expr;
  if (const auto* op = tested->as<expr::BinaryOp>(); op != nullptr && op->op == order.op) {
    const auto* c = op->left->as<expr::Column>();
    if (c == nullptr || column_named(table, c->name) != vector_column) return false;
    auto v = eval_const_expr(*op->right, nullptr);
    if (!v || !v->is(K::Vector)) return false;
    const std::span<const float> other = v->as_vector();
    return std::equal(other.begin(), other.end(), query.begin(), query.end(),
                      [](float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); });
  }
  if (order.op == BinaryOperator::VectorCosine) return false;
  const auto* c = tested->as<expr::Column>();
  return c != nullptr && column_named(table, c->name) == vector_column;
}

}  // namespace

Result<std::optional<FusedAnnTopK>, SqlError> plan_ann_topk(const SelectStmt& s, const TableSchema& table) {
  using Out = std::optional<FusedAnnTopK>;
  if (!topk_prerequisites(s)) return Out();
  const OrderByItem& item = s.order_by[0];
  // The index never holds rows whose distance is NULL, so a statement that
  // places NULL distances explicitly is answered by the exact road.
  if (item.nulls_first.has_value()) return Out();
  const auto* op = item.expr->as<expr::BinaryOp>();
  if (op == nullptr) return Out();
  uint8_t metric = 0;
  switch (op->op) {
    case BinaryOperator::VectorL2: metric = 0; break;
    case BinaryOperator::VectorInner: metric = 1; break;
    case BinaryOperator::VectorCosine: metric = 2; break;
    default: return Out();
  }
  const auto* col = op->left->as<expr::Column>();
  if (col == nullptr) return Out();
  const std::optional<size_t> vector_column = column_named(table, col->name);
  if (!vector_column) return Out();
  const DataType& type = table.columns[*vector_column].data_type;
  if (!type.is(K::Vector)) return Out();
  auto query = eval_const_expr(*op->right, nullptr);
  if (!query || !query->is(K::Vector)) return Out();
  const std::span<const float> q = query->as_vector();
  if (q.size() != type.dim()) {
    return fail(SqlError::invalid_value(
        fmt::format("ANN query vector dim {} does not match column dim {}", q.size(), type.dim())));
  }
  const IndexDef* index = find_ann_index(table, *vector_column, metric);
  if (index == nullptr) return Out();
  if (table.primary_key.size() != 1 || !table.columns[table.primary_key[0]].data_type.is(K::Integer)) return Out();

  FusedAnnTopK plan;
  plan.index_name = index->name;
  plan.filter_columns = index->ann_filter_cols;
  plan.distance_never_null = metric != 2 && !table.columns[*vector_column].nullable;
  if (s.where_clause) {
    std::vector<const Expr*> conjuncts;
    collect_conjuncts(**s.where_clause, conjuncts);
    std::vector<FilterTerm> terms;
    std::vector<const Expr*> residual;
    for (const Expr* c : conjuncts) {
      // Every row the road yields passes such a conjunct: it is not tested.
      if (rules_out_null_distance(*c, *op, *vector_column, q, table)) {
        plan.distance_never_null = true;
        continue;
      }
      if (auto term = as_filter_term(*c, table, plan.filter_columns)) {
        terms.push_back(std::move(*term));
      } else {
        residual.push_back(c);
      }
    }
    if (terms.empty()) return Out();
    plan.residual_where = and_chain(std::move(residual));
    for (const FilterTerm& term : terms) {
      const ColumnDef& column = table.columns[plan.filter_columns[term.slot]];
      AnnKeyFilter filter;
      filter.filter_slot = term.slot;
      for (const Value& v : term.values) {
        std::vector<uint8_t> bytes;
        encode_index_key_value(v, effective_collation(column), bytes);
        filter.keys.insert(std::string(bytes.begin(), bytes.end()));
      }
      plan.key_filters.push_back(std::move(filter));
    }
  }
  const int64_t limit = DZ_TRY(eval_const_integer(**s.limit));
  int64_t offset = 0;
  if (s.offset) offset = std::max<int64_t>(0, DZ_TRY(eval_const_integer(**s.offset)));
  if (limit < 1) return Out();
  plan.query_vector.assign(q.begin(), q.end());
  plan.vector_column = *vector_column;
  plan.limit = static_cast<uint64_t>(limit);
  plan.offset = static_cast<uint64_t>(offset);
  plan.dim = type.dim();
  plan.metric = metric;
  return Out(std::move(plan));
}

}  // namespace dz::sql
