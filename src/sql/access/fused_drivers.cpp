#include "sql/access/fused_drivers.hpp"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "sql/access/aggregate_state.hpp"
#include "sql/access/counting_leaf_walk.hpp"
#include "sql/access/decode_plans.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/key_stretch.hpp"
#include "sql/access/leaf_walk.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/access/scan_predicate.hpp"
#include "sql/access/table_entry_walk.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/select/order_by_sort.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/projection.hpp"
#include "sql/select/row_key_set.hpp"
#include "sql/types/value_order.hpp"
#include "sql/select/expr_properties.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

SqlError interrupted() { return SqlError::interrupted(); }

Result<Value, SqlError> key_value(std::span<const uint8_t> key, size_t index, size_t pk_columns) {
  if (pk_columns == 1) return DZ_TRY(decode_key_value(key)).value;
  std::vector<Value> values = DZ_TRY(decode_key(key, pk_columns));
  return std::move(values[index]);
}

// Folds the value at `source` into an aggregate: a stored cell as a cell, a
// DEFAULT standing in for a cell an older row lacks as a value.
Result<void, SqlError> fold_source(AggregateState& state, const ValueSource& source, std::span<const uint8_t> key,
                                   std::span<const uint8_t> row, size_t pk_columns,
                                   const std::optional<Value>& missing) {
  if (source.kind == ValueSource::Kind::RowSlot) {
    const RowColumn c = DZ_TRY(decode_row_column(row, source.position));
    if (c.state == RowColumn::State::Missing) return state.add_value(missing.value_or(Value()));
    if (c.state == RowColumn::State::Null) {
      state.add_null();
      return {};
    }
    return state.add_stored(c.cell);
  }
  if (source.kind == ValueSource::Kind::KeyColumn) return state.add_cell(DZ_TRY(key_value(key, source.position, pk_columns)));
  state.add_null();
  return {};
}

Result<Value, SqlError> source_value(const ValueSource& source, std::span<const uint8_t> key,
                                     std::span<const uint8_t> row, size_t pk_columns,
                                     const std::optional<Value>& missing) {
  switch (source.kind) {
    case ValueSource::Kind::Nothing: return Value::null();
    case ValueSource::Kind::KeyColumn: return key_value(key, source.position, pk_columns);
    case ValueSource::Kind::RowSlot: {
      const RowColumn c = DZ_TRY(decode_row_column(row, source.position));
      if (c.state == RowColumn::State::Missing) return missing.value_or(Value());
      if (c.state == RowColumn::State::Null) return Value::null();
      return cell_ref_to_value(c.cell);
    }
  }
  return Value::null();
}

// OFFSET drops leading rows, then LIMIT cuts; negative values count as 0.
Result<void, SqlError> apply_offset_limit(const SelectStmt& s, std::vector<Row>& rows) {
  if (s.offset) {
    const int64_t n = std::max<int64_t>(0, DZ_TRY(eval_const_integer(**s.offset)));
    if (static_cast<uint64_t>(n) >= rows.size()) {
      rows.clear();
    } else {
      rows.erase(rows.begin(), rows.begin() + n);
    }
  }
  if (s.limit) {
    const int64_t n = std::max<int64_t>(0, DZ_TRY(eval_const_integer(**s.limit)));
    if (static_cast<uint64_t>(n) < rows.size()) rows.resize(static_cast<size_t>(n));
  }
  return {};
}

std::vector<AggregateState> fresh_states(const std::vector<FusedAggregateCall>& calls) {
  return init_aggregate_states(calls);
}

// The path of the WHERE (null: none) for the fused walks.
AccessPath walk_path(const TableSchema& table, const Expr* where) {
  return where != nullptr ? plan_access_path(table, where, false) : AccessPath();
}

// Whether every entry the path reaches passes the WHERE untested.
bool path_is_the_where(const AccessPath& path) {
  if (const auto* p = std::get_if<path::PkPrefix>(&path)) return p->exact;
  if (const auto* p = std::get_if<path::PkRange>(&path)) return p->exact;
  return false;
}

// Every live entry of `stretch`, in key order; the walk ends at the first
// key past it. `step` answers continue or stop. Cancellation is tested at
// every leaf and at the end.
template <class Step>
Result<void, SqlError> walk_key_stretch(ScanSource& source, const TableSchema& table, const KeyStretch& stretch,
                                        Step&& step) {
  if (source.cancelled()) return fail(interrupted());
  const txn::TableDescriptor d = DZ_TRY(source.resolve(table.name));
  ScannedCells counted(source);
  DZ_CHECK(walk_leaves_from(
      source, d.root_page, stretch.start(), counted, false, true, [](std::span<const uint8_t>) { return false; },
      [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        if (!stretch.whole_tree()) {
          switch (DZ_TRY(stretch.locate(key))) {
            case ScanRangePosition::Above: return false;
            case ScanRangePosition::Below: return true;
            case ScanRangePosition::Inside: break;
          }
        }
        return step(key, value);
      }));
  if (source.cancelled()) return fail(interrupted());
  return {};
}

// The live entries of `stretch`, those walk_key_stretch steps through as
// inside it, counted a leaf at a time where a leaf's keys show the leaf
// inside (count_leaves_on).
Result<uint64_t, SqlError> count_key_stretch(ScanSource& source, const TableSchema& table,
                                             const KeyStretch& stretch) {
  if (source.cancelled()) return fail(interrupted());
  uint64_t live = 0;
  const uint64_t in_runs = DZ_TRY(count_tree_from(
      source, table.name, stretch.start(),
      [&](std::span<const uint8_t> first, std::span<const uint8_t> last) {
        return stretch.holds_between(first, last);
      },
      stretch.end(),
      [&](std::span<const uint8_t> key, std::span<const uint8_t>) -> Result<bool, SqlError> {
        if (!stretch.whole_tree()) {
          switch (DZ_TRY(stretch.locate(key))) {
            case ScanRangePosition::Above: return false;
            case ScanRangePosition::Below: return true;
            case ScanRangePosition::Inside: break;
          }
        }
        ++live;
        return true;
      }));
  if (source.cancelled()) return fail(interrupted());
  return live + in_runs;
}

}  // namespace

std::vector<AggregateState> init_aggregate_states(const std::vector<FusedAggregateCall>& calls) {
  std::vector<AggregateState> states;
  states.reserve(calls.size());
  for (const FusedAggregateCall& c : calls) states.emplace_back(c.kind, c.collation);
  return states;
}

Result<void, SqlError> accumulate_encoded_row(const FusedAggregate& plan, std::span<const uint8_t> key,
                                              std::span<const uint8_t> value, std::vector<AggregateState>& states) {
  for (size_t i = 0; i < plan.calls.size(); ++i) {
    if (plan.sources[i].kind == ValueSource::Kind::Nothing) {
      states[i].add_null();  // COUNT(*)
      continue;
    }
    DZ_CHECK(fold_source(states[i], plan.sources[i], key, value, plan.pk_column_count, plan.defaults[i]));
  }
  return {};
}

Result<QueryResult, SqlError> finish_aggregate_row(const FusedAggregate& plan,
                                                   const std::vector<AggregateState>& states, const SelectStmt& s) {
  QueryResult out;
  Row row;
  for (size_t i = 0; i < plan.calls.size(); ++i) {
    out.columns.push_back(plan.calls[i].output_name);
    row.push_back(DZ_TRY(states[i].finish()));
  }
  out.rows.push_back(std::move(row));
  DZ_CHECK(apply_offset_limit(s, out.rows));
  return out;
}

Result<void, SqlError> for_each_table_entry(ScanSource& source, std::string_view tree,
                                            std::span<const uint8_t> start, const EntryStep& step) {
  return walk_table_entries(source, tree, start, step);
}

Result<void, SqlError> for_each_table_entry_backward(ScanSource& source, std::string_view tree, const EntryStep& step) {
  if (source.cancelled()) return fail(interrupted());
  const txn::TableDescriptor d = DZ_TRY(source.resolve(tree));
  ScannedCells counted(source);
  DZ_CHECK(walk_leaves_backward(source, d.root_page, std::nullopt, counted, true, true,
                                [](std::span<const uint8_t>) { return false; }, step));
  if (source.cancelled()) return fail(interrupted());
  return {};
}

Result<std::optional<QueryResult>, SqlError> execute_count_star(ScanSource& source, const SelectStmt& s,
                                                                const TableSchema& table) {
  using Out = std::optional<QueryResult>;
  if (s.columns.size() != 1 || s.columns[0].kind != SelectColumn::Kind::Expr ||
      (*s.columns[0].expr)->as<expr::CountStar>() == nullptr || s.where_clause || !s.group_by.empty() || s.having) {
    return Out();
  }
  if (source.cancelled()) return fail(interrupted());
  const txn::TableDescriptor d = DZ_TRY(source.resolve(table.name));
  QueryResult out;
  out.columns = {s.columns[0].alias.value_or("COUNT(*)")};
  out.rows.push_back(Row{Value::integer(static_cast<int64_t>(d.entry_count))});
  DZ_CHECK(apply_offset_limit(s, out.rows));
  return Out(std::move(out));
}

Result<QueryResult, SqlError> execute_stream_aggregate(ScanSource& source, const FusedAggregate& plan,
                                                       const SelectStmt& s, const TableSchema& table) {
  const Expr* where = s.where_clause ? &**s.where_clause : nullptr;
  if (where != nullptr) DZ_CHECK(check_where_columns(*where, table.ensure_column_map()));
  const AccessPath path = walk_path(table, where);
  // A stretch that is the whole WHERE leaves nothing to test on its entries.
  const bool tested = where != nullptr && !path_is_the_where(path);
  std::vector<AggregateState> states = fresh_states(plan.calls);
  bool count_only = true;
  for (const ValueSource& v : plan.sources) count_only = count_only && v.kind == ValueSource::Kind::Nothing;
  // A WHERE the bytes cannot answer is tested on the columns it reads,
  // decoded into one reused row.
  std::optional<RowTemplate> whole;
  std::optional<ScanPredicate> predicate;
  if (tested && !plan.filter) {
    if (!plan.decode_plan) whole.emplace(table);
    if (access_shortcuts().compiled_predicates) predicate = compile_scan_predicate(*where, table.ensure_column_map());
  }
  if (!tested && count_only) {
    // Nothing is read of an entry: its leaf's cell count can stand for it.
    const uint64_t live = DZ_TRY(count_key_stretch(source, table, KeyStretch(table, path)));
    for (AggregateState& state : states) state.add_nulls(live);
    return finish_aggregate_row(plan, states, s);
  }
  EvalSession session;
  session.cancel = source.cancel();
  Row scratch;
  RejectedEntries rejected;
  DZ_CHECK(walk_key_stretch(
      source, table, KeyStretch(table, path),
      [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        if (tested && plan.filter) {
          if (!DZ_TRY(scan_filter_passes(*plan.filter, key, value))) {
            rejected.add();
            return true;
          }
        } else if (tested) {
          if (plan.decode_plan) {
            DZ_CHECK(index_key_values_from_row(*plan.decode_plan, key, value, scratch, &session));
          } else {
            DZ_CHECK(whole->decode(key, value, scratch, &session));
          }
          Value verdict;
          if (predicate) {
            const ScanPredicateContext ctx{scratch, &table.ensure_column_map(), {}, source.cancel()};
            verdict = DZ_TRY(eval_scan_predicate(*predicate, ctx));
          } else {
            EvalSession s2 = session;
            s2.columns = &table.ensure_column_map();
            s2.row = scratch;
            verdict = DZ_TRY(eval_expr_with_session(*where, EvalContext{s2}));
          }
          if (!scan_truth(verdict)) return true;
        }
        if (count_only) {
          for (AggregateState& state : states) state.add_null();
          return true;
        }
        DZ_CHECK(accumulate_encoded_row(plan, key, value, states));
        return true;
      }));
  return finish_aggregate_row(plan, states, s);
}

Result<void, SqlError> fold_group_entry(const FusedGroupBy& plan, std::span<const uint8_t> key,
                                        std::span<const uint8_t> value, GroupStates& into) {
  if (plan.filter && !DZ_TRY(scan_filter_column_value(*plan.filter, key, value))) return {};
  std::optional<int64_t> group;
  if (plan.key_source.kind == ValueSource::Kind::KeyColumn && plan.pk_column_count == 1) {
    if (key.empty() || key[0] != static_cast<uint8_t>(KeyTag::Integer)) {
      return fail(SqlError::invalid_value("not an integer key"));
    }
    group = DZ_TRY(decode_key_integer(key.subspan(1))).value;
  } else {
    std::optional<Value> missing;
    if (plan.key_default) missing = Value::integer(*plan.key_default);
    const Value v = DZ_TRY(source_value(plan.key_source, key, value, plan.pk_column_count, missing));
    if (!v.is_null()) {
      if (!v.is(K::Integer)) return fail(SqlError::invalid_value("GROUP BY key not integer"));
      group = v.as_integer();
    }
  }
  std::vector<AggregateState>* states;
  if (group) {
    auto [it, fresh] = into.groups.try_emplace(*group);
    if (fresh) it->second = fresh_states(plan.calls);
    states = &it->second;
  } else {
    if (!into.null_group) into.null_group = fresh_states(plan.calls);
    states = &*into.null_group;
  }
  for (size_t i = 0; i < plan.calls.size(); ++i) {
    DZ_CHECK(
        fold_source((*states)[i], plan.call_sources[i], key, value, plan.pk_column_count, plan.call_defaults[i]));
  }
  return {};
}

Result<void, SqlError> merge_group_states(GroupStates& into, GroupStates&& later) {
  auto merge = [](std::vector<AggregateState>& a, const std::vector<AggregateState>& b) -> Result<void, SqlError> {
    for (size_t i = 0; i < a.size(); ++i) DZ_CHECK(a[i].merge(b[i]));
    return {};
  };
  for (auto& [k, states] : later.groups) {
    auto [it, fresh] = into.groups.try_emplace(k);
    if (fresh) {
      it->second = std::move(states);
    } else {
      DZ_CHECK(merge(it->second, states));
    }
  }
  if (later.null_group) {
    if (!into.null_group) {
      into.null_group = std::move(later.null_group);
    } else {
      DZ_CHECK(merge(*into.null_group, *later.null_group));
    }
  }
  return {};
}

Result<QueryResult, SqlError> finish_group_rows(const FusedGroupBy& plan, const GroupStates& states,
                                                const CancelFlag* cancel) {
  auto output_row = [&](const std::optional<int64_t>& group, const std::vector<AggregateState>& calls)
      -> Result<Row, SqlError> {
    Row row;
    for (const GroupOutputItem& o : plan.outputs) {
      if (o.kind == GroupOutputItem::Kind::Key) {
        row.push_back(group ? Value::integer(*group) : Value::null());
      } else {
        row.push_back(DZ_TRY(calls[o.call].finish()));
      }
    }
    return row;
  };
  QueryResult out;
  for (const GroupOutputItem& o : plan.outputs) out.columns.push_back(o.name);
  if (states.null_group) out.rows.push_back(DZ_TRY(output_row(std::nullopt, *states.null_group)));
  std::vector<int64_t> keys;
  keys.reserve(states.groups.size());
  for (const auto& [k, _] : states.groups) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  CancelPoll poll(cancel);
  for (int64_t k : keys) {
    if (poll.tick()) return fail(interrupted());
    out.rows.push_back(DZ_TRY(output_row(k, states.groups.at(k))));
  }
  if (plan.order_by) DZ_CHECK(sort_rows_by_keys(out.rows, *plan.order_by, plan.output_columns, cancel));
  return out;
}

Result<QueryResult, SqlError> execute_stream_group_by(ScanSource& source, const FusedGroupBy& plan,
                                                      const SelectStmt& s, const TableSchema& table) {
  if (source.cancelled()) return fail(interrupted());
  GroupStates states;
  const Expr* where = s.where_clause ? &**s.where_clause : nullptr;
  DZ_CHECK(walk_key_stretch(
      source, table, KeyStretch(table, walk_path(table, where)),
      [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        DZ_CHECK(fold_group_entry(plan, key, value, states));
        return true;
      }));
  return finish_group_rows(plan, states, source.cancel());
}

Result<std::optional<QueryResult>, SqlError> execute_simple_scan_select(ScanSource& source, const SelectStmt& s,
                                                                        const TableSchema& table) {
  using Out = std::optional<QueryResult>;
  if (!s.distinct || s.where_clause || !s.group_by.empty() || s.having || !s.joins.empty() || !s.order_by.empty()) {
    return Out();
  }
  const ColumnMap& columns = table.ensure_column_map();
  struct Item {
    ValueSource source;
    std::optional<Value> missing;
  };
  std::vector<Item> items;
  std::vector<Collation> collations;
  QueryResult out;
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::Expr) return Out();
    const Expr& e = **item.expr;
    std::optional<size_t> position;
    if (const auto* c = e.as<expr::Column>()) {
      if (auto r = columns.resolve(c->name)) position = *r;
    } else if (const auto* q = e.as<expr::QualifiedColumn>()) {
      if (auto r = columns.resolve_qualified(q->table, q->column)) position = *r;
    }
    if (!position || table.columns[*position].is_virtual()) return Out();
    Item it;
    bool in_key = false;
    for (size_t j = 0; j < table.primary_key.size(); ++j) {
      if (table.primary_key[j] == *position) {
        it.source = ValueSource{ValueSource::Kind::KeyColumn, j};
        in_key = true;
      }
    }
    if (!in_key) {
      for (size_t j = 0; j < table.value_columns.size(); ++j) {
        if (table.value_columns[j] == *position) {
          it.source = ValueSource{ValueSource::Kind::RowSlot, table.value_physical_positions[j]};
        }
      }
      const ColumnDef& c = table.columns[*position];
      if (c.default_expr) {
        if (!expr_is_row_independent(**c.default_expr)) return Out();
        auto v = eval_column_value(**c.default_expr, c.data_type, c.nullable, c.name, table.is_strict(), nullptr);
        if (!v) return Out();
        it.missing = std::move(*v);
      }
    }
    items.push_back(std::move(it));
    collations.push_back(expr_item_collation(e, columns));
    out.columns.push_back(select_item_name(item));
  }
  if (source.cancelled()) return fail(interrupted());
  RowKeySet seen = RowKeySet::with_collations(collations, 0);
  const size_t pk_columns = table.primary_key.size();
  DZ_CHECK(for_each_table_entry(
      source, table.name, {}, [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        Row row;
        row.reserve(items.size());
        for (const Item& it : items) row.push_back(DZ_TRY(source_value(it.source, key, value, pk_columns, it.missing)));
        if (seen.insert_row(row)) out.rows.push_back(std::move(row));
        return true;
      }));
  DZ_CHECK(apply_offset_limit(s, out.rows));
  return Out(std::move(out));
}

Result<std::optional<QueryResult>, SqlError> execute_fused_plan(ScanSource& source, const FusedPlan& plan,
                                                                const SelectStmt& select, const TableSchema& table) {
  using Out = std::optional<QueryResult>;
  return std::visit(
      [&](const auto& p) -> Result<Out, SqlError> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, fused::CountStarFromCatalog>) {
          Out r = DZ_TRY(execute_count_star(source, select, table));
          if (!r) return fail(count_star_declined_error());
          return r;
        } else if constexpr (std::is_same_v<T, fused::StreamAggregate>) {
          return Out(DZ_TRY(execute_stream_aggregate(source, p.plan, select, table)));
        } else if constexpr (std::is_same_v<T, fused::StreamGroupBy>) {
          return Out(DZ_TRY(execute_stream_group_by(source, p.plan, select, table)));
        } else if constexpr (std::is_same_v<T, fused::TopKScan>) {
          return Out(DZ_TRY(execute_topk_scan(source, p.plan, table, select)));
        } else if constexpr (std::is_same_v<T, fused::KeyEndAggregate>) {
          if (auto ends = DZ_TRY(execute_key_end(source, p.plan, select, table))) return ends;
          auto aggregate = DZ_TRY(plan_stream_aggregate(select, table, source.cancel()));
          if (!aggregate) return fail(SqlError::unsupported("MIN/MAX statement is not of the aggregate shape"));
          return Out(DZ_TRY(execute_stream_aggregate(source, *aggregate, select, table)));
        } else {
          return Out();
        }
      },
      plan);
}

}  // namespace dz::sql
