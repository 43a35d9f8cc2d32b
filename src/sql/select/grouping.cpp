#include "sql/select/grouping.hpp"

#include <algorithm>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "sql/access/aggregate_state.hpp"
#include "sql/exec/memory_budget.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/select/aggregate_values.hpp"
#include "sql/select/order_by_sort.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/projection.hpp"
#include "sql/select/row_key_set.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/sort/sort_core.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

Result<std::vector<Expr>, SqlError> resolve_group_by_positions(std::span<const Expr> group_by,
                                                               std::span<const SelectColumn> items,
                                                               const ColumnMap& source) {
  std::vector<Expr> out;
  out.reserve(group_by.size());
  for (const Expr& g : group_by) {
    if (const auto* lit = g.as<expr::Literal>(); lit != nullptr && lit->value.is(ValueKind::Integer)) {
      const int64_t n = lit->value.as_integer();
      if (n < 1 || static_cast<uint64_t>(n) > items.size()) {
        return fail(SqlError::invalid_value(fmt::format("GROUP BY position {} out of range", n)));
      }
      const SelectColumn& item = items[static_cast<size_t>(n - 1)];
      if (item.kind != SelectColumn::Kind::Expr) return fail(SqlError::unsupported("GROUP BY position references SELECT *"));
      out.push_back(**item.expr);
      continue;
    }
    if (const auto* col = g.as<expr::Column>()) {
      if (!source.resolve(str_to_ascii_lowercase(col->name))) {
        const SelectColumn* aliased = nullptr;
        for (const SelectColumn& item : items) {
          if (item.kind == SelectColumn::Kind::Expr && item.alias &&
              str_to_ascii_lowercase(*item.alias) == str_to_ascii_lowercase(col->name)) {
            aliased = &item;
            break;
          }
        }
        if (aliased != nullptr) {
          out.push_back(**aliased->expr);
          continue;
        }
      }
    }
    out.push_back(g);
  }
  return out;
}

Result<std::vector<RowGroup>, SqlError> group_rows_by_key(std::span<const Row> rows, std::span<const Expr> group_by,
                                                          const ColumnMap& source, const CancelFlag* cancel,
                                                          const SubqueryApplyFn* apply) {
  if (group_by.empty()) {
    RowGroup all;
    all.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
      all.push_back(&rows[i]);
    }
    DZ_CHECK(check_cancel(cancel));
    std::vector<RowGroup> one;
    one.push_back(std::move(all));
    return one;
  }
  std::vector<Collation> collations;
  for (const Expr& g : group_by) collations.push_back(expr_item_collation(g, source));
  EvalSession session;
  session.columns = &source;
  session.cancel = cancel;
  EvalSessionScope scope(session);
  if (scope.error()) return fail(*scope.error());
  absl::flat_hash_map<Row, size_t, RowKeyHash, RowKeyEqual> index;
  std::vector<Row> keys;
  HeldRows held;  // the group table: a key and a row list per group
  std::vector<RowGroup> groups;
  // Rows read in key order come in runs of one group: a row of the group
  // before it needs no lookup, and one key buffer serves every row.
  Row key;
  key.reserve(group_by.size());
  std::optional<size_t> previous;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    session.row = rows[i];
    key.clear();
    for (size_t g = 0; g < group_by.size(); ++g) {
      key.push_back(normalize_key_value(collations[g], DZ_TRY(eval_expr_with_session(group_by[g], EvalContext{session, apply}))));
    }
    if (previous && RowKeyEqual{}(keys[*previous], key)) {
      groups[*previous].push_back(&rows[i]);
      continue;
    }
    auto found = index.find(std::span<const Value>(key));
    if (found != index.end()) {
      groups[found->second].push_back(&rows[i]);
      previous = found->second;
      continue;
    }
    previous = groups.size();
    index.emplace(key, groups.size());
    keys.push_back(key);
    groups.push_back(RowGroup{&rows[i]});
    DZ_CHECK(held.charge(keys));
  }
  DZ_CHECK(check_cancel(cancel));
  std::vector<uint64_t> order(groups.size());
  std::iota(order.begin(), order.end(), uint64_t{0});
  DZ_CHECK(sort_indices_cancellable(std::span<uint64_t>(order), cancel, [&](uint64_t a, uint64_t b) {
    return compare_value_lists(keys[a], keys[b]);
  }));
  std::vector<RowGroup> sorted;
  sorted.reserve(groups.size());
  for (uint64_t g : order) sorted.push_back(std::move(groups[g]));
  return sorted;
}

Result<Value, SqlError> eval_group_expr(const Expr& e, const ColumnMap& source, const RowGroup& group,
                                        const CancelFlag* cancel, size_t row_width, const SubqueryApplyFn* apply) {
  DZ_CHECK(check_cancel(cancel));
  std::optional<Expr> resolved;
  if (expr_contains_aggregate(e, false)) resolved = DZ_TRY(resolve_aggregates(e, source, group, cancel, apply));
  const Row nulls = group.empty() ? Row(row_width) : Row();
  EvalSession session;
  session.columns = &source;
  session.cancel = cancel;
  session.row = group.empty() ? std::span<const Value>(nulls) : std::span<const Value>(*group.front());
  return eval_expr_with_session(resolved ? *resolved : e, EvalContext{session, apply});
}

Result<QueryResult, SqlError> execute_aggregate_select(std::span<const Row> rows, const PipelineInput& in) {
  const SelectStmt& s = in.stmt;
  const CancelFlag* cancel = in.cancel;
  const SubqueryApplyFn* apply = in.subquery_apply;
  DZ_CHECK(check_cancel(cancel));
  const ColumnMap source = column_map_of(in.source_columns);
  const std::vector<Expr> group_by = DZ_TRY(resolve_group_by_positions(s.group_by, s.columns, source));
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::Expr) return fail(SqlError::unsupported("SELECT * with GROUP BY"));
  }
  const std::vector<RowGroup> groups = DZ_TRY(group_rows_by_key(rows, group_by, source, cancel, apply));
  const std::vector<ColumnDef> outputs = DZ_TRY(derive_output_columns(s.columns, in.source_columns));
  const ColumnMap output_map = column_map_of(outputs);

  std::vector<std::optional<size_t>> order_targets;
  std::vector<Collation> order_collations;
  for (const OrderByItem& item : s.order_by) {
    auto target = DZ_TRY(resolve_order_by_position(item, output_map));
    order_targets.push_back(target);
    if (target) {
      order_collations.push_back(*target < outputs.size() ? outputs[*target].collation : Collation::Binary);
    } else {
      order_collations.push_back(expr_item_collation(*item.expr, source));
    }
  }

  std::vector<Row> out_rows;
  std::vector<Row> out_keys;
  HeldRows held;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (g % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    const RowGroup& group = groups[g];
    Row row;
    auto select_list = [&]() -> Result<void, SqlError> {
      row.reserve(s.columns.size());
      for (const SelectColumn& item : s.columns) {
        row.push_back(DZ_TRY(eval_group_expr(**item.expr, source, group, cancel, in.row_width, apply)));
      }
      return {};
    };
    // HAVING decides first: the SELECT list of a group it removes is never
    // computed, so an item that fails there (`a / a` of the group a = 0)
    // does not fail the statement. Only a HAVING naming an output column
    // needs the list before it.
    if (s.having) {
      auto value = eval_group_expr(**s.having, source, group, cancel, in.row_width, apply);
      if (!value && value.error().is(SqlError::Kind::ColumnNotFound)) {
        DZ_CHECK(select_list());
        Expr resolved = DZ_TRY(resolve_aggregates(**s.having, source, group, cancel, apply));
        EvalSession session;
        session.columns = &output_map;
        session.cancel = cancel;
        session.row = row;
        value = eval_expr_with_session(resolved, EvalContext{session, apply});
      }
      if (!value) return fail(std::move(value).error());
      if (!filter_passes(*value)) continue;
    }
    if (row.empty()) DZ_CHECK(select_list());
    if (!s.order_by.empty()) {
      Row key;
      key.reserve(s.order_by.size());
      for (size_t k = 0; k < s.order_by.size(); ++k) {
        if (order_targets[k]) {
          key.push_back(*order_targets[k] < row.size() ? row[*order_targets[k]] : Value::null());
        } else {
          key.push_back(DZ_TRY(eval_group_expr(*s.order_by[k].expr, source, group, cancel, in.row_width, apply)));
        }
      }
      out_keys.push_back(std::move(key));
    }
    out_rows.push_back(std::move(row));
    DZ_CHECK(held.charge(out_rows));
  }

  if (s.distinct) {
    RowKeySet seen = RowKeySet::with_collations(projection_collations(s.columns, in.source_columns),
                                                std::min<size_t>(out_rows.size(), 1024));
    size_t kept = 0;
    for (size_t i = 0; i < out_rows.size(); ++i) {
      if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
      if (!seen.insert_row(out_rows[i])) continue;
      if (kept != i) {
        out_rows[kept] = std::move(out_rows[i]);
        if (!out_keys.empty()) out_keys[kept] = std::move(out_keys[i]);
      }
      ++kept;
    }
    out_rows.resize(kept);
    if (!out_keys.empty()) out_keys.resize(kept);
    DZ_CHECK(check_cancel(cancel));
  }
  if (!s.order_by.empty()) {
    DZ_CHECK(sort_rows_by_key_vectors(out_rows, out_keys, s.order_by, order_collations, cancel));
  }
  DZ_CHECK(check_cancel(cancel));
  DZ_CHECK(offset_then_limit(out_rows, s.limit, s.offset, cancel));
  std::vector<std::string> names;
  names.reserve(s.columns.size());
  for (const SelectColumn& item : s.columns) names.push_back(select_item_name(item));
  DZ_CHECK(check_cancel(cancel));
  return QueryResult{std::move(names), std::move(out_rows)};
}

Result<QueryResult, SqlError> folded_groups_result(const std::vector<bool>& aggregate_items, bool keyed,
                                                   std::span<const Row> keys, std::span<const AggregateState> states,
                                                   std::span<const Value> firsts, std::vector<std::string> names,
                                                   const SelectStmt& stmt, const CancelFlag* cancel) {
  const auto calls = static_cast<size_t>(std::count(aggregate_items.begin(), aggregate_items.end(), true));
  const size_t bare = aggregate_items.size() - calls;
  std::vector<uint64_t> order(keys.size());
  std::iota(order.begin(), order.end(), uint64_t{0});
  if (keyed) {
    DZ_CHECK(sort_indices_cancellable(std::span<uint64_t>(order), cancel, [&](uint64_t a, uint64_t b) {
      return compare_value_lists(keys[a], keys[b]);
    }));
  }
  CancelPoll poll(cancel);
  std::vector<Row> rows;
  rows.reserve(order.size());
  for (const uint64_t g : order) {
    if (poll.tick()) return fail(SqlError::interrupted());
    Row row;
    row.reserve(aggregate_items.size());
    size_t c = 0;
    size_t b = 0;
    for (const bool aggregate : aggregate_items) {
      if (aggregate) {
        row.push_back(DZ_TRY(states[g * calls + c++].finish()));
      } else {
        row.push_back(firsts[g * bare + b++]);
      }
    }
    rows.push_back(std::move(row));
  }
  DZ_CHECK(offset_then_limit(rows, stmt.limit, stmt.offset, cancel));
  return QueryResult{std::move(names), std::move(rows)};
}

}  // namespace dz::sql
