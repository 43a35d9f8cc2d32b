// The fused-strategy choice: the forms are tried in a fixed order and the
// first whose conditions all hold wins; a form that does not apply is
// skipped, only a few definite errors end the choice.
#include <algorithm>

#include "sql/access/access_path.hpp"
#include "sql/access/aggregate_state.hpp"
#include "sql/access/decode_plans.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/access/key_end_prefix.hpp"
#include "sql/access/key_order.hpp"
#include "sql/access/key_stretch.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/debug_render.hpp"
#include "sql/parser/output_name.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/expr_properties.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

// Collation codes of the shared column functions: the column's own, or no
// column at all.
constexpr uint8_t kOwnCollation = 255;
constexpr uint8_t kNotAColumn = 254;

std::optional<size_t> expr_column_index(const Expr& e, const ColumnMap& columns) {
  if (const auto* c = e.as<expr::Column>()) {
    auto r = columns.resolve(c->name);
    return r ? std::optional<size_t>(*r) : std::nullopt;
  }
  if (const auto* q = e.as<expr::QualifiedColumn>()) {
    auto r = columns.resolve_qualified(q->table, q->column);
    return r ? std::optional<size_t>(*r) : std::nullopt;
  }
  return std::nullopt;
}

std::pair<size_t, uint8_t> resolve_expr_column_collation(const Expr& e, const ColumnMap& columns) {
  if (const auto* c = e.as<expr::Collate>()) {
    if (auto p = expr_column_index(*c->expr, columns)) return {*p, static_cast<uint8_t>(c->collation)};
    return {0, kNotAColumn};
  }
  if (auto p = expr_column_index(e, columns)) return {*p, kOwnCollation};
  return {0, kNotAColumn};
}

std::pair<size_t, uint8_t> resolve_output_position_column(const std::vector<SelectColumn>& items, size_t position,
                                                          const TableSchema& table, const ColumnMap& columns) {
  size_t at = 0;
  for (const SelectColumn& item : items) {
    if (item.kind != SelectColumn::Kind::Expr) {
      if (position < at + table.columns.size()) return {position - at, kOwnCollation};
      at += table.columns.size();
      continue;
    }
    if (at == position) return resolve_expr_column_collation(**item.expr, columns);
    ++at;
  }
  return {0, kNotAColumn};
}

size_t output_count(const SelectStmt& s, const TableSchema& table) {
  size_t n = 0;
  for (const SelectColumn& item : s.columns) n += item.kind == SelectColumn::Kind::Expr ? 1 : table.columns.size();
  return n;
}

// Positions beyond the SELECT list fail the statement whatever form runs.
Result<void, SqlError> check_order_by_positions(const SelectStmt& s, const TableSchema& table) {
  const size_t outputs = output_count(s, table);
  for (const OrderByItem& item : s.order_by) {
    if (item.output_ordinal && *item.output_ordinal >= outputs) {
      return fail(SqlError::invalid_value("ORDER BY position " + std::to_string(*item.output_ordinal + 1) +
                                          " out of range"));
    }
  }
  return {};
}

ValueSource column_source(const TableSchema& table, size_t position) {
  for (size_t j = 0; j < table.primary_key.size(); ++j) {
    if (table.primary_key[j] == position) return ValueSource{ValueSource::Kind::KeyColumn, j};
  }
  for (size_t j = 0; j < table.value_columns.size(); ++j) {
    if (table.value_columns[j] == position) return ValueSource{ValueSource::Kind::RowSlot, table.value_physical_positions[j]};
  }
  return ValueSource{};
}

// The value rows predating the column take: nothing for no DEFAULT; an
// error marker (outer nothing) when the DEFAULT is not usable.
std::optional<std::optional<Value>> column_missing_default(const TableSchema& table, size_t position) {
  const ColumnDef& c = table.columns[position];
  if (!c.default_expr) return std::optional<Value>();
  if (!expr_is_row_independent(**c.default_expr)) return std::nullopt;
  auto v = eval_column_value(**c.default_expr, c.data_type, c.nullable, c.name, table.is_strict(), nullptr);
  if (!v) return std::nullopt;
  return std::optional<Value>(std::move(*v));
}

// Whether the value that rows predating each call's column take is known
// (as the streaming aggregate needs of a column read from the row).
bool missing_values_known(const TableSchema& table, const std::vector<FusedAggregateCall>& calls) {
  for (const FusedAggregateCall& c : calls) {
    if (c.kind == AggregateKind::CountStar) continue;
    if (column_source(table, c.column).kind == ValueSource::Kind::RowSlot && !column_missing_default(table, c.column)) {
      return false;
    }
  }
  return true;
}

std::optional<FusedAggregateCall> simple_aggregate(const SelectColumn& item, const TableSchema& table,
                                                   const ColumnMap& columns) {
  if (item.kind != SelectColumn::Kind::Expr) return std::nullopt;
  const Expr& e = **item.expr;
  FusedAggregateCall call;
  call.output_name = select_item_name(item);
  if (e.as<expr::CountStar>()) return call;
  const auto* f = e.as<expr::Function>();
  const std::optional<AggregateKind> kind = f != nullptr ? plain_aggregate_kind(*f) : std::nullopt;
  if (!kind) return std::nullopt;
  call.kind = *kind;
  const auto position = expr_column_index(f->args[0], columns);
  if (!position || table.columns[*position].is_virtual()) return std::nullopt;
  call.column = *position;
  call.collation = table.columns[*position].collation;
  return call;
}

bool mergeable_kind(K k) {
  return k == K::Integer || k == K::Text || k == K::Blob || k == K::Boolean || k == K::Time || k == K::Date ||
         k == K::Timestamp;
}

// Whether the general road reads `where` through an inverted index (GIN,
// full-text) and meets only the rows its keys reach, where a fold over the
// table's own tree would walk all of it: `path` is the planner's answer
// without inverted indexes.
bool reads_through_inverted_index(const TableSchema& table, const Expr& where, const AccessPath& path) {
  return std::holds_alternative<path::FullScan>(path) &&
         std::holds_alternative<path::InvertedScan>(plan_access_path(table, &where, true));
}

bool has_window_or_aggregate(const SelectStmt& s) {
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::Expr) continue;
    if (expr_contains_window_function(**item.expr) || expr_contains_aggregate(**item.expr, false)) return true;
  }
  return false;
}

}  // namespace

bool topk_prerequisites(const SelectStmt& s) {
  return s.order_by.size() == 1 && !s.order_by[0].descending && s.limit && s.group_by.empty() && !s.having &&
         s.joins.empty() && !s.distinct && !has_window_or_aggregate(s);
}

SqlError count_star_declined_error() {
  return SqlError::unsupported("count-star strategy was chosen but the shortcut declined");
}

std::string_view fused_plan_label(const FusedPlan& plan) {
  return std::visit(
      [](const auto& p) -> std::string_view {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, fused::CountStarFromCatalog>) return "COUNT(*) FROM CATALOG";
        if constexpr (std::is_same_v<T, fused::StreamAggregate>) return "STREAM AGGREGATE (fused scan+aggregate)";
        if constexpr (std::is_same_v<T, fused::KeyEndAggregate>) {
          return p.plan.index_tree.empty() ? "MIN/MAX FROM KEY END (fused end-of-tree read)"
                                           : "MIN/MAX FROM INDEX END (fused end-of-index read)";
        }
        if constexpr (std::is_same_v<T, fused::StreamGroupBy>) return "STREAM GROUP BY (fused scan+group)";
        if constexpr (std::is_same_v<T, fused::AnnTopK>) return "ANN TOP-K (approximate index)";
        if constexpr (std::is_same_v<T, fused::VectorTopK>) return "VECTOR TOP-K (exact, streaming)";
        if constexpr (std::is_same_v<T, fused::TopKScan>) {
          if (!p.plan.key_order) return "TOPK SCAN (fused scan+filter+sort+limit)";
          return p.plan.keys[0].descending ? "TOPK SCAN (fused reverse key-order scan+filter+limit)"
                                   : "TOPK SCAN (fused key-order scan+filter+limit)";
        }
        return "";
      },
      plan);
}

Result<std::optional<FusedAggregate>, SqlError> plan_stream_aggregate(const SelectStmt& s, const TableSchema& table,
                                                                      const CancelFlag* cancel) {
  using Out = std::optional<FusedAggregate>;
  if (!s.group_by.empty() || s.having || !s.joins.empty() || s.columns.empty()) return Out();
  const ColumnMap& columns = table.ensure_column_map();
  FusedAggregate plan;
  for (const SelectColumn& item : s.columns) {
    auto call = simple_aggregate(item, table, columns);
    if (!call) return Out();
    plan.calls.push_back(std::move(*call));
  }
  std::vector<size_t> needed;
  bool all_count_star = true;
  for (const FusedAggregateCall& c : plan.calls) {
    if (c.kind != AggregateKind::CountStar) {
      needed.push_back(c.column);
      all_count_star = false;
    }
  }
  if (s.where_clause) {
    const AccessPath path = plan_access_path(table, &**s.where_clause, false);
    // Listed keys read their few rows where the fused walk would read the table.
    if (std::holds_alternative<path::PkList>(path) || std::holds_alternative<path::KeyList>(path)) return Out();
    if (reads_through_inverted_index(table, **s.where_clause, path)) return Out();
    // The fold walks the table's own tree, at most under a key range,
    // unless it only counts (counting walks the index): a WHERE that bounds
    // an index is read through that index by the general road, which meets
    // only the rows inside it.
    const bool walks_past_path = std::holds_alternative<path::IndexScan>(path) ||
                                 (!std::holds_alternative<path::FullScan>(path) && KeyStretch(table, path).whole_tree());
    if (!all_count_star && walks_past_path) return Out();
  }
  if (s.where_clause) {
    for (size_t p : collect_column_refs_sorted(**s.where_clause, table.columns)) needed.push_back(p);
  }
  sort_unique_positions(needed);
  if (needed.size() < table.columns.size()) {
    if (cancel != nullptr && cancel->is_cancelled()) return fail(SqlError::interrupted());
    plan.decode_plan = PreparedIndex::make(table, needed);
  }
  for (const FusedAggregateCall& c : plan.calls) {
    if (c.kind == AggregateKind::CountStar) {
      plan.sources.push_back(ValueSource{});
      plan.defaults.emplace_back();
      continue;
    }
    const ValueSource source = column_source(table, c.column);
    plan.sources.push_back(source);
    if (source.kind == ValueSource::Kind::RowSlot) {
      auto d = column_missing_default(table, c.column);
      if (!d) return Out();
      plan.defaults.push_back(std::move(*d));
    } else {
      plan.defaults.emplace_back();
    }
  }
  if (all_count_star && s.where_clause) plan.filter = build_scan_filter(**s.where_clause, table);
  plan.pk_column_count = table.primary_key.size();
  plan.mergeable = true;
  for (size_t i = 0; i < plan.calls.size(); ++i) {
    const FusedAggregateCall& c = plan.calls[i];
    const std::optional<Value>& d = plan.defaults[i];
    const K type = table.columns[c.column].data_type.kind();
    switch (c.kind) {
      case AggregateKind::CountStar:
      case AggregateKind::Count: break;
      case AggregateKind::Sum:
        if (type != K::Integer || (d && !d->is_null() && !d->is(K::Integer))) plan.mergeable = false;
        break;
      case AggregateKind::Min:
      case AggregateKind::Max:
        if (!mergeable_kind(type) || (d && !d->is_null() && !mergeable_kind(d->kind()))) plan.mergeable = false;
        break;
      case AggregateKind::Avg: plan.mergeable = false; break;
    }
  }
  return Out(std::move(plan));
}

namespace {

// The tree of a plain index (B-tree, no predicate) whose first key is the
// column under BINARY; empty when there is none.
std::string index_led_by(const TableSchema& table, size_t column) {
  for (const IndexDef& index : table.indexes) {
    if (index.kind.kind != IndexKind::Kind::BTree || index.has_predicate() || index.keys.empty()) continue;
    const auto* key = std::get_if<ColumnKey>(&index.keys[0]);
    if (key != nullptr && key->position == column && key->collation == Collation::Binary) {
      return index_tree_name(table.name, index.name);
    }
  }
  return {};
}

// Every item MIN or MAX of one stored column whose key order is its value
// order, without grouping, ORDER BY or DISTINCT.
std::optional<FusedKeyEnd> key_end_calls(const SelectStmt& s, const TableSchema& table) {
  if (!s.group_by.empty() || s.having || !s.joins.empty() || s.distinct || !s.order_by.empty() || s.columns.empty()) {
    return std::nullopt;
  }
  const ColumnMap& columns = table.ensure_column_map();
  FusedKeyEnd plan;
  for (const SelectColumn& item : s.columns) {
    auto call = simple_aggregate(item, table, columns);
    if (!call || (call->kind != AggregateKind::Min && call->kind != AggregateKind::Max)) return std::nullopt;
    if (!plan.calls.empty() && call->column != plan.calls[0].column) return std::nullopt;
    plan.calls.push_back(std::move(*call));
  }
  plan.column = plan.calls[0].column;
  const ColumnDef& column = table.columns[plan.column];
  if (column.is_virtual() || !key_order_is_sort_order(column)) return std::nullopt;
  return plan;
}

}  // namespace

std::optional<FusedKeyEnd> plan_key_end(const SelectStmt& s, const TableSchema& table) {
  std::optional<FusedKeyEnd> found = key_end_calls(s, table);
  if (!found) return std::nullopt;
  FusedKeyEnd& plan = *found;
  const bool leads_key = !table.primary_key.empty() && table.primary_key[0] == plan.column;
  if (!s.where_clause) {
    if (leads_key) return plan;
    plan.index_tree = index_led_by(table, plan.column);
    if (plan.index_tree.empty()) return std::nullopt;
    return plan;
  }
  const AccessPath path = plan_access_path(table, &**s.where_clause, false);
  if (leads_key && (std::holds_alternative<path::PkLookup>(path) || std::holds_alternative<path::PkPrefix>(path) ||
                    std::holds_alternative<path::PkRange>(path))) {
    return plan;
  }
  // The streaming aggregate stays the answer when an entry holds a value of
  // another kind than the column's, so the read after a prefix is taken
  // only where the aggregate could be built: its path is no list (the
  // prefix's never is) and its column's missing value is known.
  std::optional<PrefixEnd> end = plan_prefix_end(table, plan.column, **s.where_clause, path);
  if (!end || !missing_values_known(table, plan.calls)) return std::nullopt;
  if (end->index_key_columns != 0) plan.index_tree = end->tree;
  plan.prefix = std::move(end);
  return plan;
}

Result<std::optional<FusedGroupBy>, SqlError> plan_stream_group_by(const SelectStmt& s, const TableSchema& table) {
  using Out = std::optional<FusedGroupBy>;
  if (s.group_by.size() != 1 || s.having || !s.joins.empty() || s.limit || s.offset || s.distinct) return Out();
  FusedGroupBy plan;
  if (s.where_clause) {
    // The fold walks the table's own tree: a WHERE that bounds an index
    // instead is read through that index by the general road, which then
    // meets only the rows inside the bound.
    const AccessPath path = plan_access_path(table, &**s.where_clause, false);
    if (!std::holds_alternative<path::FullScan>(path) && KeyStretch(table, path).whole_tree()) return Out();
    if (reads_through_inverted_index(table, **s.where_clause, path)) return Out();
    CompareScanFilter f = build_compare_scan_filter(**s.where_clause, table);
    if (f.kind == kFilterNone) return Out();
    plan.filter = std::move(f);
  }
  const ColumnMap& columns = table.ensure_column_map();
  const auto* group_col = s.group_by[0].as<expr::Column>();
  if (group_col == nullptr) return Out();
  auto resolved = columns.resolve(group_col->name);
  if (!resolved) return Out();
  const size_t group = *resolved;
  const ColumnDef& gdef = table.columns[group];
  if (!gdef.data_type.is(K::Integer) || gdef.is_virtual()) return Out();
  plan.key_source = column_source(table, group);
  if (plan.key_source.kind == ValueSource::Kind::RowSlot) {
    auto d = column_missing_default(table, group);
    if (!d) return Out();
    if (*d && !(*d)->is_null()) {
      if (!(*d)->is(K::Integer)) return Out();
      plan.key_default = (*d)->as_integer();
    }
  }
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::Expr) return Out();
    if (auto p = expr_column_index(**item.expr, columns); p && *p == group) {
      plan.outputs.push_back(GroupOutputItem{GroupOutputItem::Kind::Key, 0, select_item_name(item)});
      continue;
    }
    auto call = simple_aggregate(item, table, columns);
    if (!call) return Out();
    ValueSource source;
    std::optional<Value> def;
    if (call->kind != AggregateKind::CountStar) {
      source = column_source(table, call->column);
      if (source.kind == ValueSource::Kind::KeyColumn) {
        if (!table.columns[call->column].data_type.is(K::Integer)) return Out();
      } else {
        auto d = column_missing_default(table, call->column);
        if (!d) return Out();
        def = std::move(*d);
      }
    }
    plan.outputs.push_back(GroupOutputItem{GroupOutputItem::Kind::Aggregate, plan.calls.size(), call->output_name});
    plan.calls.push_back(std::move(*call));
    plan.call_sources.push_back(source);
    plan.call_defaults.push_back(std::move(def));
  }
  if (!s.order_by.empty()) {
    DZ_CHECK(check_order_by_positions(s, table));
    plan.output_columns = DZ_TRY(derive_output_columns(s.columns, table.columns));
    std::vector<OrderByItem> items;
    for (const OrderByItem& o : s.order_by) {
      std::optional<size_t> position;
      if (o.output_ordinal) {
        position = *o.output_ordinal;
      } else {
        const std::string text = debug_string(*o.expr);
        for (size_t i = 0; i < s.columns.size() && !position; ++i) {
          const SelectColumn& item = s.columns[i];
          if ((o.output_name && item.alias && str_to_ascii_lowercase(*item.alias) ==
                                                  str_to_ascii_lowercase(*o.output_name)) ||
              debug_string(**item.expr) == text) {
            position = i;
          }
        }
        if (!position) {
          auto p = expr_column_index(*o.expr, columns);
          if (p && *p == group) {
            for (size_t i = 0; i < plan.outputs.size() && !position; ++i) {
              if (plan.outputs[i].kind == GroupOutputItem::Kind::Key) position = i;
            }
          }
        }
      }
      if (!position) return Out();
      OrderByItem rewritten{Box<Expr>(*o.expr), std::nullopt, *position, o.descending, o.nulls_first};
      items.push_back(std::move(rewritten));
    }
    plan.order_by = std::move(items);
  }
  plan.pk_column_count = table.primary_key.size();
  return Out(std::move(plan));
}

Result<std::optional<TopKShape>, SqlError> recognize_topk(const SelectStmt& s, const TableSchema& table) {
  using Out = std::optional<TopKShape>;
  if (!topk_prerequisites(s)) return Out();
  const OrderByItem& item = s.order_by[0];
  const auto* op = item.expr->as<expr::BinaryOp>();
  if (op == nullptr || static_cast<uint8_t>(op->op) <= 27) return Out();
  const auto* col = op->left->as<expr::Column>();
  if (col == nullptr) return Out();
  const std::string name = str_to_ascii_lowercase(col->name);
  bool found = false;
  for (const ColumnDef& c : table.columns) {
    if (str_to_ascii_lowercase(c.name) == name && c.data_type.is(K::Vector)) {
      found = true;
      break;
    }
  }
  if (!found) return Out();
  const int64_t limit = DZ_TRY(eval_const_integer(**s.limit));
  if (limit <= 0) return Out();
  int64_t offset = 0;
  if (s.offset) offset = std::max<int64_t>(0, DZ_TRY(eval_const_integer(**s.offset)));
  TopKShape shape;
  shape.order_expr = *item.expr;
  if (s.where_clause) shape.where_clause = **s.where_clause;
  shape.limit = static_cast<uint64_t>(limit);
  shape.offset = static_cast<uint64_t>(offset);
  shape.nulls_first = item.nulls_first.value_or(true);
  return Out(std::move(shape));
}

// One ORDER BY item as a top-k sort key: a stored (not VIRTUAL) column
// whose DEFAULT, if any, calls no volatile function; none otherwise.
std::optional<TopKSortKey> topk_sort_key(const SelectStmt& s, const OrderByItem& item, const TableSchema& table,
                                         const ColumnMap& columns) {
  const auto [position, code] = item.output_ordinal
                                    ? resolve_output_position_column(s.columns, *item.output_ordinal, table, columns)
                                    : resolve_expr_column_collation(*item.expr, columns);
  if (code == kNotAColumn) return std::nullopt;
  const ColumnDef& column = table.columns[position];
  if (column.is_virtual()) return std::nullopt;
  if (column.default_expr) {
    std::optional<std::string> found;
    find_volatile_call(**column.default_expr, found);
    if (found) return std::nullopt;
  }
  TopKSortKey key;
  key.source = column_source(table, position);
  if (key.source.kind == ValueSource::Kind::Nothing) return std::nullopt;
  key.column = position;
  key.descending = item.descending;
  key.nulls_first = item.nulls_first.value_or(!item.descending);
  key.collation = code == kOwnCollation ? column.collation : static_cast<Collation>(code);
  return key;
}

Result<std::optional<FusedTopKScan>, SqlError> plan_topk_scan(const SelectStmt& s, const TableSchema& table,
                                                               std::optional<AccessPath>* planned) {
  using Out = std::optional<FusedTopKScan>;
  if (s.order_by.empty() || !s.limit || !s.group_by.empty() || s.having || !s.joins.empty() || s.distinct ||
      has_window_or_aggregate(s)) {
    return Out();
  }
  // An index in the ORDER BY's order stops its walk at the LIMIT.
  if (ordering_index_path(s, table, AccessPath(path::FullScan{}))) return Out();
  FusedTopKScan plan;
  // A WHERE that an index or a key lookup or list answers reads through
  // that path; a key prefix or range bounds the walk to its stretch, unless
  // the stretch's key order is the ORDER BY's, read in that order up to the
  // LIMIT. Where this road declines, the road that takes the statement
  // reads through the same path.
  std::optional<AccessPath> bounded;
  auto decline = [&] {
    if (planned != nullptr && bounded) *planned = std::move(*bounded);
    return Out();
  };
  bool stretch = false;
  if (s.where_clause) {
    bounded = plan_access_path(table, &**s.where_clause, true);
    stretch = std::holds_alternative<path::PkRange>(*bounded) || std::holds_alternative<path::PkPrefix>(*bounded);
    if (stretch ? plan_key_order(s, table, *bounded).has_value() : !std::holds_alternative<path::FullScan>(*bounded)) {
      return decline();
    }
    plan.filter = build_scan_filter(**s.where_clause, table);
    if (!plan.filter) return decline();
  }
  const ColumnMap& columns = table.ensure_column_map();
  for (const OrderByItem& item : s.order_by) {
    auto key = topk_sort_key(s, item, table, columns);
    if (!key) return decline();
    plan.keys.push_back(*key);
  }
  if (stretch) plan.key_path = std::move(*bounded);
  plan.pk_column_count = table.primary_key.size();
  const int64_t limit = DZ_TRY(eval_const_integer(**s.limit));
  int64_t offset = 0;
  if (s.offset) offset = DZ_TRY(eval_const_integer(**s.offset));
  plan.row_budget = limit <= 0 ? 0 : static_cast<uint64_t>(limit) + static_cast<uint64_t>(std::max<int64_t>(0, offset));
  plan.single_integer_key = table.primary_key.size() == 1 && table.columns[table.primary_key[0]].data_type.is(K::Integer);
  // Entries tie on a one-column primary key never, so keys after it never
  // decide and the key order is the sort order.
  const TopKSortKey& first = plan.keys[0];
  plan.key_order = access_shortcuts().key_order_reads && first.source.kind == ValueSource::Kind::KeyColumn &&
                   first.source.position == 0 && first.collation == Collation::Binary &&
                   key_order_is_sort_order(table.columns[first.column]) &&
                   (plan.keys.size() == 1 || plan.pk_column_count == 1) &&
                   (!first.descending || plan.pk_column_count == 1);
  return Out(std::move(plan));
}

std::optional<uint64_t> plan_key_order_limit(const SelectStmt& s, const TableSchema& table) {
  if (!s.group_by.empty() || s.distinct || s.having) return std::nullopt;
  if (!s.order_by.empty()) {
    if (s.order_by.size() != 1 || s.order_by[0].descending) return std::nullopt;
    const auto* col = s.order_by[0].expr->as<expr::Column>();
    if (col == nullptr || table.primary_key.empty() || table.columns.empty()) return std::nullopt;
    const auto first = table.find_column(col->name);
    if (!first || *first != table.primary_key[0]) return std::nullopt;
    const ColumnDef& c = table.columns[*first];
    if (c.collation != Collation::Binary || c.data_type.is(K::Interval) || c.data_type.is(K::Array) ||
        c.data_type.is(K::Vector)) {
      return std::nullopt;
    }
  }
  if (has_window_or_aggregate(s) || !s.limit) return std::nullopt;
  auto limit = eval_const_integer(**s.limit);
  if (!limit) return std::nullopt;
  uint64_t n = static_cast<uint64_t>(std::max<int64_t>(0, *limit));
  if (s.offset) {
    if (auto offset = eval_const_integer(**s.offset)) {
      const uint64_t add = static_cast<uint64_t>(std::max<int64_t>(0, *offset));
      n = n > UINT64_MAX - add ? UINT64_MAX : n + add;
    }
  }
  return n;
}

Result<FusedPlan, SqlError> choose_fused_strategy(const SelectStmt& s, const TableSchema& table,
                                                  const CancelFlag* cancel, std::optional<AccessPath>* planned) {
  DZ_CHECK(check_order_by_positions(s, table));
  if (!access_shortcuts().fused_forms) return FusedPlan(fused::None{});
  if (s.columns.size() == 1 && s.columns[0].kind == SelectColumn::Kind::Expr &&
      (*s.columns[0].expr)->as<expr::CountStar>() != nullptr && !s.where_clause && s.group_by.empty() &&
      !s.having) {
    return FusedPlan(fused::CountStarFromCatalog{});
  }
  if (auto end = plan_key_end(s, table)) return FusedPlan(fused::KeyEndAggregate{std::move(*end)});
  if (auto a = DZ_TRY(plan_stream_aggregate(s, table, cancel))) return FusedPlan(fused::StreamAggregate{std::move(*a)});
  if (auto g = DZ_TRY(plan_stream_group_by(s, table))) return FusedPlan(fused::StreamGroupBy{std::move(*g)});
  if (auto a = DZ_TRY(plan_ann_topk(s, table))) return FusedPlan(fused::AnnTopK{std::move(*a)});
  if (auto v = DZ_TRY(recognize_topk(s, table))) return FusedPlan(fused::VectorTopK{std::move(*v)});
  if (auto t = DZ_TRY(plan_topk_scan(s, table, planned))) return FusedPlan(fused::TopKScan{std::move(*t)});
  if (auto n = plan_key_order_limit(s, table)) return FusedPlan(fused::KeyOrderLimit{*n});
  return FusedPlan(fused::None{});
}

}  // namespace dz::sql
