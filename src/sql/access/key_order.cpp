#include "sql/access/key_order.hpp"

#include <algorithm>

#include "sql/access/decode_plans.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/key_values.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/like.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/join_where_split.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

bool has_window_or_aggregate(const SelectStmt& s) {
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::Expr) continue;
    if (expr_contains_window_function(**item.expr) || expr_contains_aggregate(**item.expr, false)) return true;
  }
  return false;
}

// The table column an ORDER BY item sorts by, when it is a plain column
// reference that no output alias shadows.
std::optional<size_t> order_column(const OrderByItem& item, const SelectStmt& s, const TableSchema& table) {
  if (item.output_name || item.output_ordinal) return std::nullopt;
  const ColumnMap& columns = table.ensure_column_map();
  std::string_view name;
  std::optional<size_t> position;
  if (const auto* c = item.expr->as<expr::Column>()) {
    name = c->name;
    if (auto r = columns.resolve(c->name)) position = *r;
  } else if (const auto* q = item.expr->as<expr::QualifiedColumn>()) {
    name = q->column;
    if (auto r = columns.resolve_qualified(q->table, q->column)) position = *r;
  }
  if (!position) return std::nullopt;
  for (const SelectColumn& c : s.columns) {
    if (c.alias && fold_name(*c.alias) == fold_name(name)) return std::nullopt;
  }
  return position;
}

// The columns of a path's tree key in key order (an expression key stops
// the list), how many of them the path fixes by equality, and whether no
// two entries agree on all of them.
struct PathKey {
  std::vector<size_t> columns;
  size_t fixed = 0;
  bool distinct = false;
};

std::optional<PathKey> path_key(const TableSchema& table, const AccessPath& path) {
  PathKey key;
  const std::vector<size_t> pk(table.primary_key.begin(), table.primary_key.end());
  // A table without a primary key orders its rows by a hidden row key.
  key.distinct = !pk.empty();
  if (std::holds_alternative<path::FullScan>(path) || std::holds_alternative<path::PkRange>(path)) {
    key.columns = pk;
    return key;
  }
  if (const auto* p = std::get_if<path::PkPrefix>(&path)) {
    key.columns = pk;
    key.fixed = p->prefix_values.size();
    return key;
  }
  if (std::holds_alternative<path::PkList>(path) || std::holds_alternative<path::KeyList>(path)) {
    key.columns = pk;
    return key;
  }
  if (const auto* p = std::get_if<path::IndexScan>(&path)) {
    const IndexDef* index = table.find_index(p->index_name);
    if (index == nullptr || index->is_inverted()) return std::nullopt;
    for (const IndexKeyItem& item : index->keys) {
      const auto* c = std::get_if<ColumnKey>(&item);
      if (c == nullptr) break;
      // A collated key orders by the folded text: not the column's order.
      if (c->collation != Collation::Binary && key.columns.size() >= p->eq_count) break;
      key.columns.push_back(c->position);
    }
    // An entry's key goes on with the primary key, except in a unique
    // index where no index value is NULL: such entries differ in their
    // index values, so the primary key after them orders nothing.
    if (key.columns.size() == index->keys.size()) {
      key.columns.insert(key.columns.end(), pk.begin(), pk.end());
    } else {
      // Entries may agree on the listed columns and differ past them.
      key.distinct = false;
    }
    key.fixed = std::min(p->eq_count, key.columns.size());
    return key;
  }
  return std::nullopt;
}

// `text LIKE pattern` on a TEXT column, which holds only text or NULL, and
// a literal or `$N` whose value (this run's) is text within the length
// limit or NULL, without ESCAPE: nothing in it can fail.
bool like_cannot_fail(const Expr& e, const TableSchema& table) {
  const auto* like = e.as<expr::Like>();
  if (like == nullptr || like->escape) return false;
  if (like->pattern->as<expr::Literal>() == nullptr && like->pattern->as<expr::Parameter>() == nullptr) return false;
  const std::optional<Value> pattern = expr_constant_value(*like->pattern);
  if (!pattern || !(pattern->is_null() || (pattern->is(K::Text) && pattern->as_text().size() <= kLikePatternMaxBytes))) {
    return false;
  }
  const std::optional<size_t> column = resolve_column_ref(table.columns, *like->expr);
  return column && table.columns[*column].data_type.is(K::Text) && !table.columns[*column].generated_kind;
}

// Whether testing the WHERE on a row cannot fail, so that a walk that
// stops once LIMIT rows pass ends as a read of every row would.
bool where_cannot_fail(const SelectStmt& s, const TableSchema& table) {
  if (!s.where_clause) return true;
  for (const Expr* conjunct : split_conjuncts(**s.where_clause)) {
    if (!like_cannot_fail(*conjunct, table) && !condition_cannot_fail(*conjunct, table.ensure_column_map())) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool key_order_is_sort_order(const ColumnDef& c) {
  return c.collation == Collation::Binary && key_type_encodes_values_in_order(c);
}

bool key_type_encodes_values_in_order(const ColumnDef& c) {
  switch (c.data_type.kind()) {
    case K::Integer:
    case K::Text:
    case K::Blob:
    case K::Boolean:
    case K::Time:
    case K::Date:
    case K::Timestamp: return true;
    default: return false;
  }
}

Result<std::optional<uint64_t>, SqlError> key_order_row_budget(const SelectStmt& s) {
  if (!s.limit) return std::optional<uint64_t>();
  const int64_t limit = DZ_TRY(eval_const_integer(**s.limit));
  uint64_t n = static_cast<uint64_t>(std::max<int64_t>(0, limit));
  if (s.offset) {
    const int64_t offset = DZ_TRY(eval_const_integer(**s.offset));
    const uint64_t add = static_cast<uint64_t>(std::max<int64_t>(0, offset));
    n = n > UINT64_MAX - add ? UINT64_MAX : n + add;
  }
  return std::optional<uint64_t>(n);
}

uint64_t key_order_offset(const SelectStmt& s) {
  if (!s.offset) return 0;
  const Result<int64_t, SqlError> offset = eval_const_integer(**s.offset);
  return offset && *offset > 0 ? static_cast<uint64_t>(*offset) : 0;
}

std::optional<KeyOrderRead> plan_key_order(const SelectStmt& s, const TableSchema& table, const AccessPath& path) {
  if (!access_shortcuts().key_order_reads) return std::nullopt;
  if (!s.group_by.empty() || s.distinct || s.having || !s.joins.empty() || has_window_or_aggregate(s)) {
    return std::nullopt;
  }
  if (s.order_by.empty()) {
    if (!s.limit) return std::nullopt;
    return KeyOrderRead{std::nullopt, false, false};
  }
  // At most one row: any order is the ORDER BY's.
  if (std::holds_alternative<path::PkLookup>(path)) return KeyOrderRead{std::nullopt, false, true};
  const std::optional<PathKey> key = path_key(table, path);
  if (!key) return std::nullopt;
  // The direction of the first item the path does not fix, and where
  // ascending items follow descending ones.
  std::optional<bool> descending;
  std::optional<size_t> turn;
  size_t next = key->fixed;
  for (const OrderByItem& item : s.order_by) {
    const std::optional<size_t> column = order_column(item, s, table);
    if (!column) return std::nullopt;
    // A column the path fixes is one value in every row read: it orders
    // nothing, whatever its direction.
    const auto fixed_end = key->columns.begin() + static_cast<std::ptrdiff_t>(key->fixed);
    if (std::find(key->columns.begin(), fixed_end, *column) != fixed_end) continue;
    if (next >= key->columns.size() || key->columns[next] != *column) return std::nullopt;
    if (!descending) descending = item.descending;
    if (item.descending != *descending) {
      // Ascending items after descending ones, naming the key columns that
      // follow theirs: a backward index walk reads each run of ties on the
      // descending ones forward.
      if (!*descending) return std::nullopt;
      if (!turn) turn = next;
    } else if (turn) {
      return std::nullopt;
    }
    // NULL is the lowest key: first ascending, last descending, as the sort
    // places it unless the item asks otherwise.
    if (item.nulls_first && *item.nulls_first == item.descending) return std::nullopt;
    if (!key_order_is_sort_order(table.columns[*column])) return std::nullopt;
    ++next;
  }
  // Rows of equal ORDER BY values come in key order forward, as a sort of
  // the path's rows keeps them; backward only an index walk and a key
  // prefix walk read each run of them forward.
  const bool backward = descending.value_or(false) && next > key->fixed;
  const size_t tied = turn ? *turn : key->distinct && next == key->columns.size() ? 0 : next;
  const bool runs_forward = std::holds_alternative<path::IndexScan>(path) || std::holds_alternative<path::PkPrefix>(path);
  if (backward && (!s.limit || (tied != 0 && !runs_forward))) return std::nullopt;
  return KeyOrderRead{std::nullopt, backward, true, tied};
}

std::optional<KeyOrderRead> plan_key_order_read(const SelectStmt& s, const TableSchema& table, const AccessPath& path) {
  std::optional<KeyOrderRead> order = plan_key_order(s, table, path);
  if (!order) return std::nullopt;
  auto rows = key_order_row_budget(s);
  if (!rows) return std::nullopt;
  order->rows = *rows;
  return order;
}

std::optional<path::IndexScan> ordering_index_path(const SelectStmt& s, const TableSchema& table,
                                                  const AccessPath& path) {
  if (!std::holds_alternative<path::FullScan>(path) || !s.limit || s.order_by.empty() || !where_cannot_fail(s, table)) {
    return std::nullopt;
  }
  for (const IndexDef& index : table.indexes) {
    const bool plain = std::all_of(index.keys.begin(), index.keys.end(),
                                   [](const IndexKeyItem& key) { return std::holds_alternative<ColumnKey>(key); });
    if (index.is_inverted() || index.has_predicate() || index.keys.empty() || !plain) continue;
    path::IndexScan scan;
    scan.index_name = index.name;
    scan.tree_name = index_tree_name(table.name, index.name);
    for (const IndexKeyItem& key : index.keys) scan.key_positions.push_back(std::get<ColumnKey>(key).position);
    scan.unique = index.unique;
    // Past the index's columns the entries go on in primary-key order.
    const std::optional<KeyOrderRead> order = plan_key_order(s, table, AccessPath(scan));
    if (order && order->sorted && (order->tied_columns == 0 || order->tied_columns >= index.keys.size())) return scan;
  }
  return std::nullopt;
}

}  // namespace dz::sql
