// The access-path planner: fixed rules tried in order, the first that
// applies decides. Rules that give up fall back to a wider path.
#include <algorithm>
#include <atomic>

#include <absl/container/inlined_vector.h>

#include "sql/access/access_path.hpp"
#include "sql/access/key_list_plan.hpp"
#include "sql/access/key_stretch.hpp"
#include "sql/access/key_values.hpp"
#include "sql/access/like_prefix_bounds.hpp"
#include "sql/access/paths_planned.hpp"
#include "sql/access/pk_prefix_plan.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/eval/collate.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;
using Predicates = std::vector<std::optional<ColumnPredicate>>;

std::atomic<bool> g_pk_list_lookups{true};

bool is_range_op(BinaryOperator op) {
  return op == BinaryOperator::Lt || op == BinaryOperator::Gt || op == BinaryOperator::LtEq ||
         op == BinaryOperator::GtEq;
}

BinaryOperator mirrored(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Lt: return BinaryOperator::Gt;
    case BinaryOperator::Gt: return BinaryOperator::Lt;
    case BinaryOperator::LtEq: return BinaryOperator::GtEq;
    case BinaryOperator::GtEq: return BinaryOperator::LtEq;
    default: return op;
  }
}

std::optional<size_t> column_ref_position(const Expr& e, const TableSchema& table) {
  if (const auto* c = e.as<expr::Column>()) return table.find_column(c->name);
  if (const auto* q = e.as<expr::QualifiedColumn>()) return table.find_column(q->column);
  return std::nullopt;
}

bool is_column_ref(const Expr& e) { return e.as<expr::Column>() || e.as<expr::QualifiedColumn>(); }

// Keys whose comparison folds or normalises values cannot be sought by
// their stored encoding.
bool key_column_unusable(const ColumnDef& c) {
  return (c.data_type.is(K::Text) && c.collation != Collation::Binary) ||
         (c.data_type.is(K::Interval) && c.collation == Collation::IntervalLength);
}

bool is_pk_column(const TableSchema& table, size_t position) {
  return std::find(table.primary_key.begin(), table.primary_key.end(), position) != table.primary_key.end();
}

bool bounds_equal(const std::vector<RangeBound>& a, const std::vector<RangeBound>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].op != b[i].op || !value_eq(a[i].value, b[i].value)) return false;
  }
  return true;
}

// Replaces `best` when `candidate` ranks higher; ties keep the earlier one.
void offer(std::optional<IndexPlanCandidate>& best, IndexPlanCandidate candidate) {
  if (!best) {
    best = std::move(candidate);
    return;
  }
  bool better;
  if (candidate.eq_count != best->eq_count) {
    better = candidate.eq_count > best->eq_count;
  } else if (candidate.has_bounds != best->has_bounds) {
    better = candidate.has_bounds;
  } else {
    better = candidate.unique && !best->unique;
  }
  if (better) best = std::move(candidate);
}

std::optional<Value> convert_for_key(const ColumnDef& column, Collation key_collation, BinaryOperator op,
                                     const Value& v, BinaryOperator* out_op) {
  if (key_collation == Collation::IntervalLength && v.is(K::Interval)) {
    *out_op = op;
    return collate_value(key_collation, v);
  }
  auto converted = coerce_key_value(column.data_type, op, v);
  if (!converted) return std::nullopt;
  *out_op = converted->op;
  return collate_value(key_collation, converted->value);
}

std::optional<AccessPath> plan_pk_lookup(const TableSchema& table, const std::vector<const Expr*>& conjuncts,
                                         const Predicates& predicates) {
  if (table.primary_key.empty()) return std::nullopt;
  for (uint16_t p : table.primary_key) {
    if (key_column_unusable(table.columns[p])) return std::nullopt;
  }
  std::vector<std::optional<Value>> slots(table.primary_key.size());
  for (const auto& pred : predicates) {
    if (!pred || pred->op != BinaryOperator::Eq) continue;
    for (size_t k = 0; k < table.primary_key.size(); ++k) {
      if (table.primary_key[k] != pred->column) continue;
      auto converted = coerce_key_value(table.columns[pred->column].data_type, BinaryOperator::Eq, pred->value);
      slots[k] = converted ? std::optional<Value>(std::move(converted->value)) : std::nullopt;
    }
  }
  if (!std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); })) return std::nullopt;
  bool exact = conjuncts.size() == table.primary_key.size();
  for (const auto& pred : predicates) {
    if (!pred || pred->op != BinaryOperator::Eq || !is_pk_column(table, pred->column)) exact = false;
  }
  path::PkLookup lookup;
  for (auto& s : slots) lookup.key_values.push_back(std::move(*s));
  lookup.exact = exact;
  return AccessPath(std::move(lookup));
}

bool between_on_pk(const Expr& c, const TableSchema& table) {
  const auto* b = c.as<expr::Between>();
  if (b == nullptr || b->negated) return false;
  const auto position = column_ref_position(*b->expr, table);
  return position && *position == table.primary_key[0] && expr_constant_value(*b->low) &&
         expr_constant_value(*b->high);
}

// Per conjunct, whether the range of the single primary key decides it: a
// range comparison or BETWEEN of the key column with constants.
std::vector<bool> decided_by_pk_range(const TableSchema& table, const std::vector<const Expr*>& conjuncts,
                                      const Predicates& predicates) {
  const size_t pk = table.primary_key[0];
  std::vector<bool> decided(conjuncts.size());
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    const bool ranged = predicates[i] && is_range_op(predicates[i]->op) && predicates[i]->column == pk;
    decided[i] = ranged || between_on_pk(*conjuncts[i], table);
  }
  return decided;
}

std::optional<AccessPath> plan_pk_range(const TableSchema& table, const std::vector<const Expr*>& conjuncts,
                                        const std::vector<bool>& decided, const std::vector<ColumnPredicate>& ranges) {
  if (table.primary_key.size() != 1) return std::nullopt;
  const size_t pk = table.primary_key[0];
  const bool exact = std::all_of(decided.begin(), decided.end(), [](bool d) { return d; });
  const ColumnDef& column = table.columns[pk];
  if (key_column_unusable(column)) return std::nullopt;
  path::PkRange range;
  range.exact = exact;
  bool any = false;
  for (const ColumnPredicate& r : ranges) {
    if (r.column != pk) continue;
    any = true;
    auto converted = coerce_key_value(column.data_type, r.op, r.value);
    if (!converted) return std::nullopt;
    range.bounds.push_back(RangeBound{converted->op, std::move(converted->value)});
  }
  if (!any) return std::nullopt;
  range.start_key = range_start_key(range.bounds);
  return AccessPath(std::move(range));
}

std::optional<AccessPath> plan_inverted(const TableSchema& table, const Expr& where) {
  const auto* op = where.as<expr::BinaryOp>();
  if (op == nullptr || (op->op != BinaryOperator::JsonPathMatch && op->op != BinaryOperator::JsonContains)) {
    return std::nullopt;
  }
  if (!is_column_ref(*op->left)) return std::nullopt;
  const auto position = column_ref_position(*op->left, table);
  if (!position) return std::nullopt;
  auto constant = expr_constant_value(*op->right);
  if (!constant) return std::nullopt;
  for (const IndexDef& index : table.indexes) {
    if (!index.is_inverted()) continue;
    const ColumnKey* first = nullptr;
    for (const IndexKeyItem& item : index.keys) {
      if ((first = std::get_if<ColumnKey>(&item))) break;
    }
    if (first == nullptr || first->position != *position || index.has_predicate()) continue;
    const auto kind = index.kind.inverted.kind;
    if (kind == InvertedIndexKind::Kind::Ann) return std::nullopt;
    if (kind == InvertedIndexKind::Kind::Fts && op->op != BinaryOperator::JsonPathMatch) return std::nullopt;
    if (kind == InvertedIndexKind::Kind::Gin && op->op != BinaryOperator::JsonContains) return std::nullopt;
    const uint8_t param = kind == InvertedIndexKind::Kind::Gin ? static_cast<uint8_t>(index.kind.inverted.opclass)
                                                               : index.kind.inverted.config_id;
    auto keys = build_inverted_scan_keys(*constant, kind, param);
    if (!keys || keys->empty()) return std::nullopt;
    path::InvertedScan scan;
    scan.predicate = where;
    scan.tree_name = index_tree_name(table.name, index.name);
    scan.probe_keys = std::move(*keys);
    scan.kind = kind;
    scan.kind_param = param;
    scan.column = static_cast<uint16_t>(*position);
    scan.recheck = inverted_scan_recheck(kind, *constant);
    scan.constant = std::move(*constant);
    return AccessPath(std::move(scan));
  }
  return std::nullopt;
}

}  // namespace

void set_pk_list_lookups(bool on) { g_pk_list_lookups.store(on); }
bool pk_list_lookups() { return g_pk_list_lookups.load(); }

std::optional<ColumnPredicate> ColumnPredicate::from_conjunct(const Expr& conjunct, const TableSchema& table) {
  const auto* op = conjunct.as<expr::BinaryOp>();
  if (op == nullptr || !(op->op == BinaryOperator::Eq || is_range_op(op->op))) return std::nullopt;
  if (is_column_ref(*op->left)) {
    if (auto constant = expr_constant_value(*op->right)) {
      const auto position = column_ref_position(*op->left, table);
      if (!position) return std::nullopt;
      return ColumnPredicate{std::move(*constant), *position, op->op};
    }
  }
  if (is_column_ref(*op->right)) {
    if (auto constant = expr_constant_value(*op->left)) {
      const auto position = column_ref_position(*op->right, table);
      if (!position) return std::nullopt;
      return ColumnPredicate{std::move(*constant), *position, mirrored(op->op)};
    }
  }
  return std::nullopt;
}

std::vector<const Expr*> split_conjuncts(const Expr& e) { return split_chain(e, BinaryOperator::And); }

std::optional<Expr> conjoin(std::vector<Expr> parts) {
  if (parts.empty()) return std::nullopt;
  Expr out = std::move(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    out = Expr(expr::BinaryOp{Box<Expr>(std::move(out)), BinaryOperator::And, Box<Expr>(std::move(parts[i]))});
  }
  return out;
}

std::vector<const Expr*> split_chain(const Expr& e, BinaryOperator op) {
  std::vector<const Expr*> out;
  std::vector<const Expr*> work{&e};
  while (!work.empty()) {
    const Expr* n = work.back();
    work.pop_back();
    if (const auto* a = n->as<expr::BinaryOp>(); a != nullptr && a->op == op) {
      work.push_back(&*a->right);
      work.push_back(&*a->left);
    } else {
      out.push_back(n);
    }
  }
  return out;
}

namespace {

// Whether equal key bytes mean that `column = value` holds: an integer or a
// text of a binary-collated column, compared with a value of the column's
// own kind (no conversion, no collation, none of REAL's zeros and NaN).
bool equality_decided_by_key(const ColumnDef& column, const Value& value) {
  if (column.collation != Collation::Binary) return false;
  if (column.data_type.is(K::Integer)) return value.is(K::Integer);
  if (column.data_type.is(K::Text)) return value.is(K::Text);
  return false;
}

// Whether each conjunct is one the key range decides (`decided`) or one of
// the scan's equalities, each on another index column and decided by equal
// key bytes: then every entry the walk meets within the range names a row
// the WHERE keeps.
bool index_walk_decides(const TableSchema& table, const Predicates& predicates, const std::vector<bool>& decided,
                        const path::IndexScan& scan) {
  size_t equalities = 0;
  for (size_t i = 0; i < predicates.size(); ++i) {
    if (decided[i]) continue;
    const auto& pred = predicates[i];
    if (!pred || pred->op != BinaryOperator::Eq) return false;
    if (std::find(scan.key_positions.begin(), scan.key_positions.end(), pred->column) == scan.key_positions.end()) {
      return false;
    }
    if (!equality_decided_by_key(table.columns[pred->column], pred->value)) return false;
    ++equalities;
  }
  return equalities == scan.eq_count;
}

}  // namespace

std::optional<IndexPlanCandidate> plan_btree_index_scan(const TableSchema& table, const IndexDef& index,
                                                        const Predicates& predicates) {
  if (index.is_inverted()) return std::nullopt;
  for (const IndexKeyItem& item : index.keys) {
    if (!std::holds_alternative<ColumnKey>(item)) return std::nullopt;
  }
  if (predicates.empty()) return std::nullopt;
  // A compiled scan rebuilds its path with every run's values: the few
  // flags of a WHERE's conjuncts stay off the heap.
  absl::InlinedVector<bool, 8> used(predicates.size(), false);
  path::IndexScan scan;
  scan.key_positions.reserve(index.keys.size());
  for (const IndexKeyItem& item : index.keys) scan.key_positions.push_back(std::get<ColumnKey>(item).position);
  size_t k = 0;
  for (; k < index.keys.size(); ++k) {
    const ColumnKey& key = std::get<ColumnKey>(index.keys[k]);
    const ColumnDef& column = table.columns[key.position];
    if (key.collation != column.collation) break;
    bool fixed = false;
    for (size_t i = 0; i < predicates.size(); ++i) {
      const auto& pred = predicates[i];
      if (used[i] || !pred || pred->op != BinaryOperator::Eq || pred->column != key.position) continue;
      BinaryOperator op;
      auto v = convert_for_key(column, key.collation, BinaryOperator::Eq, pred->value, &op);
      if (!v) continue;
      used[i] = true;
      encode_key_value(scan.eq_prefix_key, *v);
      fixed = true;
      break;
    }
    if (!fixed) {
      for (size_t i = 0; i < predicates.size(); ++i) {
        const auto& pred = predicates[i];
        if (used[i] || !pred || !is_range_op(pred->op) || pred->column != key.position) continue;
        BinaryOperator op;
        auto v = convert_for_key(column, key.collation, pred->op, pred->value, &op);
        if (!v) return std::nullopt;
        scan.bounds.push_back(RangeBound{op, std::move(*v)});
      }
      break;
    }
  }
  if (k == 0 && scan.bounds.empty()) return std::nullopt;
  scan.exact = scan.bounds.empty() && std::all_of(used.begin(), used.end(), [](bool u) { return u; });
  for (size_t i = 0; scan.exact && i < predicates.size(); ++i) {
    scan.exact = equality_decided_by_key(table.columns[predicates[i]->column], predicates[i]->value);
  }
  scan.index_name = index.name;
  scan.tree_name = index_tree_name(table.name, index.name);
  scan.eq_count = k;
  scan.unique = index.unique;
  IndexPlanCandidate c{std::move(scan), k, false, index.unique};
  c.has_bounds = !c.scan.bounds.empty();
  return c;
}

// Also when the path's equalities fix every column of a non-unique index:
// each entry's key ends with the row key, so the entries under them come in
// primary-key order, and a range on that key bounds the entries read.
bool index_scan_follows_pk(const TableSchema& table, const AccessPath& path) {
  if (table.primary_key.size() != 1) return false;
  const auto* scan = std::get_if<path::IndexScan>(&path);
  if (scan == nullptr) return false;
  const IndexDef* index = table.find_index(scan->index_name);
  if (index == nullptr || index->is_inverted()) return false;
  for (const IndexKeyItem& item : index->keys) {
    if (!std::holds_alternative<ColumnKey>(item)) return false;
  }
  if (scan->key_positions.size() != index->keys.size() || scan->eq_count > index->keys.size()) return false;
  const size_t pk = table.primary_key[0];
  if (scan->eq_count == index->keys.size()) return !index->unique && table.columns[pk].collation == Collation::Binary;
  const size_t column = scan->key_positions[scan->eq_count];
  if (column != pk) return false;
  return table.columns[column].collation == Collation::Binary &&
         std::get<ColumnKey>(index->keys[scan->eq_count]).collation == Collation::Binary;
}

namespace {

// A conjunct compares a column of the table with a NULL literal (as an
// uncorrelated scalar subquery without a row leaves it, folded in or as
// its answer's parameter), which holds for no row: over one INTEGER key
// the empty key list reads nothing.
bool never_holds(const TableSchema& table, const std::vector<const Expr*>& conjuncts) {
  if (!pk_list_lookups() || table.primary_key.size() != 1 ||
      !table.columns[table.primary_key[0]].data_type.is(K::Integer)) {
    return false;
  }
  const auto null_literal = [](const Expr& e) {
    if (const auto* literal = e.as<expr::Literal>()) return literal->value.is_null();
    const auto* answer = e.as<expr::Parameter>();
    const uint64_t first = thread_answer_parameters();
    if (answer == nullptr || first == 0 || answer->index < first) return false;
    const std::optional<Value> value = expr_constant_value(e);
    return value && value->is_null();
  };
  return std::any_of(conjuncts.begin(), conjuncts.end(), [&](const Expr* c) {
    const auto* b = c->as<expr::BinaryOp>();
    if (b == nullptr || (b->op != BinaryOperator::Eq && !is_range_op(b->op))) return false;
    return (null_literal(*b->right) && column_ref_position(*b->left, table)) ||
           (null_literal(*b->left) && column_ref_position(*b->right, table));
  });
}

AccessPath plan_bounded_access_path(const TableSchema& table, const Expr* where, bool allow_inverted) {
  if (where == nullptr) return path::FullScan{};
  const std::vector<const Expr*> conjuncts = split_conjuncts(*where);
  const PlainBoundsOnly plain(std::any_of(conjuncts.begin(), conjuncts.end(),
                                          [](const Expr* c) { return conjunct_bound_fails(*c); }));
  Predicates predicates;
  predicates.reserve(conjuncts.size());
  for (const Expr* c : conjuncts) predicates.push_back(ColumnPredicate::from_conjunct(*c, table));

  if (never_holds(table, conjuncts)) return path::PkList{};
  if (auto lookup = plan_pk_lookup(table, conjuncts, predicates)) return std::move(*lookup);
  if (auto list = plan_primary_key_list(table, conjuncts)) return std::move(*list);

  std::vector<ColumnPredicate> ranges;
  for (const auto& p : predicates) {
    if (p && is_range_op(p->op)) ranges.push_back(*p);
  }
  const size_t plain_ranges = ranges.size();
  collect_between_predicates(*where, table, ranges);

  const std::vector<bool> decided =
      table.primary_key.size() == 1 ? decided_by_pk_range(table, conjuncts, predicates) : std::vector<bool>();
  if (auto range = plan_pk_range(table, conjuncts, decided, ranges)) {
    auto& pk_range = std::get<path::PkRange>(*range);
    if (pk_range.exact) return std::move(*range);
    std::optional<IndexPlanCandidate> best;
    for (const IndexDef& index : table.indexes) {
      if (!partial_index_implied(index, *where, conjuncts)) continue;
      auto candidate = plan_btree_index_scan(table, index, predicates);
      if (!candidate || candidate->eq_count < 1) continue;
      // Equalities on every column of the index leave its entries in the
      // order of the row key each one ends with: the range bounds that.
      if (candidate->eq_count == index.keys.size() && candidate->scan.bounds.empty()) {
        candidate->scan.bounds = pk_range.bounds;
        candidate->has_bounds = true;
        candidate->scan.exact = index_walk_decides(table, predicates, decided, candidate->scan);
      }
      if (!index_scan_follows_pk(table, AccessPath(candidate->scan))) continue;
      if (!bounds_equal(candidate->scan.bounds, pk_range.bounds)) continue;
      offer(best, std::move(*candidate));
    }
    if (best) return AccessPath(std::move(best->scan));
    if (auto list = plan_secondary_key_list_in_key_range(table, *where, conjuncts, pk_range, decided)) return std::move(*list);
    return std::move(*range);
  }

  if (allow_inverted) {
    if (auto inverted = plan_inverted(table, *where)) return std::move(*inverted);
  }

  std::optional<path::PkPrefix> prefix = plan_pk_prefix(table, conjuncts, predicates);
  if (prefix && prefix->prefix_values.size() == conjuncts.size()) return AccessPath(std::move(*prefix));

  // A BETWEEN bounds an index's column as its two comparisons would.
  Predicates with_between;
  if (ranges.size() > plain_ranges) {
    with_between = predicates;
    with_between.insert(with_between.end(), ranges.begin() + static_cast<ptrdiff_t>(plain_ranges), ranges.end());
  }
  const Predicates& index_predicates = with_between.empty() ? predicates : with_between;
  std::optional<IndexPlanCandidate> best;
  for (const IndexDef& index : table.indexes) {
    if (!partial_index_implied(index, *where, conjuncts)) continue;
    if (auto candidate = plan_btree_index_scan(table, index, index_predicates)) offer(best, std::move(*candidate));
    if (!index.is_inverted() && !index.keys.empty() && std::holds_alternative<ExpressionKey>(index.keys.front())) {
      if (auto value = match_expression_key(table, index, conjuncts)) {
        path::IndexScan scan;
        scan.index_name = index.name;
        scan.tree_name = index_tree_name(table.name, index.name);
        encode_key_value(scan.eq_prefix_key, *value);
        scan.eq_count = 1;
        scan.unique = index.unique;
        offer(best, IndexPlanCandidate{std::move(scan), 1, false, index.unique});
      }
    }
  }
  // An equality on an index narrows at least as well as a list; a range
  // rarely does.
  if (best && best->eq_count > 0) return AccessPath(std::move(best->scan));
  if (prefix && !prefix->prefix_values.empty()) {
    if (auto list = plan_primary_key_list_under(table, conjuncts, prefix->prefix_key, prefix->prefix_values.size())) {
      return std::move(*list);
    }
  }
  if (auto list = plan_secondary_key_list(table, *where, conjuncts)) return std::move(*list);
  if (best) return AccessPath(std::move(best->scan));
  if (prefix) return AccessPath(std::move(*prefix));
  if (auto list = plan_union_of_bounds(table, *where, conjuncts)) return std::move(*list);
  return path::FullScan{};
}

}  // namespace

namespace {

thread_local uint64_t paths_planned = 0;

}  // namespace

uint64_t access_paths_planned_on_this_thread() { return paths_planned; }

AccessPath plan_access_path(const TableSchema& table, const Expr* where, bool allow_inverted) {
  ++paths_planned;
  if (where != nullptr) {
    if (std::optional<Expr> widened = where_with_like_prefix_bounds(table, *where)) {
      return plan_bounded_access_path(table, &*widened, allow_inverted);
    }
  }
  return plan_bounded_access_path(table, where, allow_inverted);
}

}  // namespace dz::sql
