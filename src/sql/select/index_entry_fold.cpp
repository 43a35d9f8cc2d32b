#include "sql/select/index_entry_fold.hpp"

#include <algorithm>
#include <numeric>

#include "absl/container/flat_hash_map.h"
#include "sql/access/access_path.hpp"
#include "sql/access/aggregate_state.hpp"
#include "sql/access/covering_index_scan.hpp"
#include "sql/access/key_order.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/eval/session.hpp"
#include "sql/exec/memory_budget.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/select/aggregate_values.hpp"
#include "sql/select/expr_properties.hpp"
#include "sql/select/grouping.hpp"
#include "sql/select/index_count.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/row_key_set.hpp"
#include "sql/select/table_rows.hpp"
#include "sql/sort/sort_core.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

// One SELECT item: an aggregate call, a column read from its group's first
// row, or any other expression, evaluated against that row with its
// aggregate calls (`calls` of the plan's hidden ones from `first_call`)
// replaced by their values.
struct FoldItem {
  bool aggregate = false;
  AggregateKind kind = AggregateKind::CountStar;
  Collation collation = Collation::Binary;  // MIN and MAX
  size_t slot = 0;                          // in the decoded entry (not for COUNT(*))
  const Expr* expression = nullptr;
  size_t first_call = 0;
  size_t calls = 0;
};

struct FoldPlan {
  std::vector<size_t> outputs;  // the table columns decoded from each entry
  std::vector<FoldItem> items;
  // The aggregate calls of expression items, then of HAVING, in the order
  // resolving meets them.
  std::vector<FoldItem> hidden_calls;
  size_t having_call = 0;  // where HAVING's calls begin
  bool having = false;     // the statement's HAVING is tested per group
  bool expressions = false;
  std::vector<size_t> key_slots;  // GROUP BY keys, in order
  std::vector<Collation> key_collations;
  std::vector<std::string> names;

  // Expression items and HAVING read a group's first row as the table's.
  bool reads_first_rows() const { return having || expressions; }
};

// A table-wide plan decodes each column into its own slot, for the
// expressions (a WHERE, computed items, HAVING) evaluated on an entry's row.
size_t slot_of(FoldPlan& plan, size_t column, bool table_wide) {
  if (table_wide) return column;
  const auto at = std::find(plan.outputs.begin(), plan.outputs.end(), column);
  if (at != plan.outputs.end()) return static_cast<size_t>(at - plan.outputs.begin());
  plan.outputs.push_back(column);
  return plan.outputs.size() - 1;
}

std::optional<FoldItem> aggregate_item(const Expr& e, const ColumnMap& map, FoldPlan& plan, bool table_wide) {
  const std::optional<PlainAggregateCall> call = plain_aggregate_call(e, map);
  if (!call) return std::nullopt;
  FoldItem item;
  item.aggregate = true;
  if (call->arg == nullptr) return item;
  const std::optional<size_t> at = evaluated_column_position(*call->arg, map);
  if (!at) return std::nullopt;
  item.kind = call->kind;
  item.slot = slot_of(plan, *at, table_wide);
  item.collation = call->collation;
  return item;
}

// The clauses the fold answers: aggregates, no DISTINCT, ORDER BY or window
// function.
bool fold_shape(const SelectStmt& s) {
  if (s.distinct || !s.order_by.empty() || s.columns.empty()) return false;
  return !statement_has_window_function(s) && statement_aggregates(s);
}

// The aggregate calls of `e`, added to the plan's hidden calls in the order
// `resolve_aggregates` replaces them; false when one is not of a kind the
// fold keeps.
bool plan_hidden_calls(const Expr& e, const ColumnMap& map, FoldPlan& plan, bool table_wide) {
  bool plain = true;
  walk_operands(e, [&](const Expr& node) {
    if (node.as<expr::WindowFunction>()) return WalkStep::Skip;
    if (!is_aggregate_call(node)) return WalkStep::Descend;
    std::optional<FoldItem> call = aggregate_item(node, map, plan, table_wide);
    if (!call) {
      plain = false;
      return WalkStep::Stop;
    }
    plan.hidden_calls.push_back(*call);
    return WalkStep::Skip;
  });
  return plain;
}

// What a table-wide row's slot of a column no clause names holds: nothing
// is decoded into it, so it stays NULL.
constexpr size_t kUnnamedColumn = SIZE_MAX;

// The table's columns in order, those the statement never names replaced
// by `kUnnamedColumn`.
std::vector<size_t> table_wide_outputs(const SelectStmt& s, const TableSchema& table) {
  std::vector<size_t> outputs(table.columns.size(), kUnnamedColumn);
  auto add = [&](const Expr& e) {
    walk_operands(e, [&](const Expr& n) {
      if (n.as<expr::Column>() == nullptr && n.as<expr::QualifiedColumn>() == nullptr) return WalkStep::Descend;
      if (const std::optional<size_t> at = resolve_column_ref(table.columns, n)) outputs[*at] = *at;
      return WalkStep::Skip;
    });
  };
  for (const SelectColumn& item : s.columns) {
    if (item.kind == SelectColumn::Kind::Expr) add(**item.expr);
  }
  if (s.where_clause) add(**s.where_clause);
  for (const Expr& g : s.group_by) add(g);
  if (s.having) add(**s.having);
  return outputs;
}

// `table_wide`: the slots are the table's columns (`table_wide_outputs`).
std::optional<FoldPlan> plan_fold(const SelectStmt& s, const TableSchema& table, bool table_wide) {
  const ColumnMap& map = table.ensure_column_map();
  FoldPlan plan;
  if (table_wide) plan.outputs = table_wide_outputs(s, table);
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::Expr) return std::nullopt;
    const Expr& e = **item.expr;
    if (const std::optional<size_t> at = evaluated_column_position(e, map)) {
      const size_t slot = slot_of(plan, *at, table_wide);
      plan.items.push_back(FoldItem{false, AggregateKind::CountStar, Collation::Binary, slot});
    } else if (std::optional<FoldItem> call = aggregate_item(e, map, plan, table_wide)) {
      plan.items.push_back(*call);
    } else {
      FoldItem computed;
      computed.expression = &e;
      computed.first_call = plan.hidden_calls.size();
      if (!plan_hidden_calls(e, map, plan, table_wide)) return std::nullopt;
      computed.calls = plan.hidden_calls.size() - computed.first_call;
      plan.items.push_back(computed);
      plan.expressions = true;
    }
    plan.names.push_back(select_item_name(item));
  }
  auto keys = resolve_group_by_positions(s.group_by, s.columns, map);
  if (!keys) return std::nullopt;
  for (const Expr& key : *keys) {
    const std::optional<size_t> at = evaluated_column_position(key, map);
    if (!at) return std::nullopt;
    plan.key_slots.push_back(slot_of(plan, *at, table_wide));
    plan.key_collations.push_back(expr_item_collation(key, map));
  }
  plan.having = s.having.has_value();
  plan.having_call = plan.hidden_calls.size();
  if (plan.having && !plan_hidden_calls(**s.having, map, plan, table_wide)) return std::nullopt;
  return plan;
}

// `e` with its aggregate calls replaced by `values`, in the order
// `plan_hidden_calls` met them.
Expr with_aggregate_values(const Expr& e, std::span<const Value> values) {
  Expr resolved = e;
  size_t next = 0;
  walk_operands(resolved, [&](Expr& node) {
    if (node.as<expr::WindowFunction>()) return WalkStep::Skip;
    if (!is_aggregate_call(node)) return WalkStep::Descend;
    node = Expr(expr::Literal{values[next++]});
    return WalkStep::Skip;
  });
  return resolved;
}

// HAVING for one group as the pipeline tests it: its aggregate calls
// replaced by their values, against the group's first row, or where a name
// is no column of the table, against the group's output row, which only
// then is computed (`output_row`).
template <class OutputRow>
Result<bool, SqlError> having_passes(const Expr& having, std::span<const Value> values, const ColumnMap& source,
                                     std::span<const Value> first, const ColumnMap& outputs, Row& row,
                                     const OutputRow& output_row, const CancelFlag* cancel) {
  const Expr resolved = with_aggregate_values(having, values);
  EvalSession session;
  session.columns = &source;
  session.cancel = cancel;
  session.row = first;
  Result<Value, SqlError> value = eval_expr_with_session(resolved, EvalContext{session, nullptr});
  if (!value && value.error().is(SqlError::Kind::ColumnNotFound)) {
    DZ_CHECK(output_row());
    session.columns = &outputs;
    session.row = row;
    value = eval_expr_with_session(resolved, EvalContext{session, nullptr});
  }
  if (!value) return fail(std::move(value).error());
  return filter_passes(*value);
}

// A value that groups as itself: no collation folds it and it holds no
// interval, whose groups go by length.
bool groups_as_itself(const Value& v, Collation collation) {
  if (v.is(ValueKind::Interval) || v.is(ValueKind::Array)) return false;
  return collation == Collation::Binary || !v.is(ValueKind::Text);
}

// The groups of the entries as they arrive: an entry of the group before it
// (entries read in key order come in runs of one group) needs no lookup.
class EntryFolder {
 public:
  // `fixed`: per GROUP BY key, whether every entry holds the same value
  // there (the key is a column of the walk's equality prefix).
  EntryFolder(const FoldPlan& plan, const std::vector<bool>& fixed) : plan_(plan) {
    for (const FoldItem& item : plan.items) {
      if (item.aggregate) {
        calls_.push_back(&item);
      } else if (item.expression == nullptr) {
        bare_.push_back(&item);
      }
    }
    item_calls_ = calls_.size();
    for (const FoldItem& call : plan.hidden_calls) calls_.push_back(&call);
    for (size_t k = 0; k < fixed.size(); ++k) {
      if (!fixed[k]) varying_.push_back(k);
    }
    // Without GROUP BY every entry is in the one group, which exists even
    // when no entry does (its bare columns then read NULL).
    if (plan.key_slots.empty()) {
      for (const FoldItem* c : calls_) states_.emplace_back(c->kind, c->collation);
      firsts_.resize(bare_.size());
      keys_.emplace_back();
      if (plan.reads_first_rows()) first_rows_.emplace_back(plan.outputs.size());
    }
  }

  // False when a value does not fold.
  Result<bool, SqlError> add(std::span<const Value> row) {
    const size_t group = plan_.key_slots.empty() ? 0 : DZ_TRY(group_of(row));
    if (plan_.key_slots.empty() && !seen_) {
      for (size_t b = 0; b < bare_.size(); ++b) firsts_[b] = row[bare_[b]->slot];
      if (!first_rows_.empty()) first_rows_[0].assign(row.begin(), row.end());
    }
    seen_ = true;
    AggregateState* state = states_.data() + group * calls_.size();
    for (size_t c = 0; c < calls_.size(); ++c) {
      if (calls_[c]->kind == AggregateKind::CountStar) {
        state[c].add_null();
      } else if (!state[c].add_value(row[calls_[c]->slot])) {
        return false;
      }
    }
    return true;
  }

  // One row per group in ascending key order, OFFSET and LIMIT applied.
  Result<QueryResult, SqlError> finish(const SelectStmt& stmt, const TableSchema& table, const CancelFlag* cancel) {
    std::vector<bool> aggregate_items;
    for (const FoldItem& item : plan_.items) aggregate_items.push_back(item.aggregate);
    if (!plan_.reads_first_rows()) {
      return folded_groups_result(aggregate_items, !plan_.key_slots.empty(), keys_, states_, firsts_, plan_.names,
                                  stmt, cancel);
    }
    return finish_from_first_rows(stmt, table, cancel);
  }

 private:
  // As the pipeline answers it: per group in key order HAVING, then its
  // SELECT items, each expression over the group's first row (a row of
  // NULLs for the one group of no entry).
  Result<QueryResult, SqlError> finish_from_first_rows(const SelectStmt& stmt, const TableSchema& table,
                                                       const CancelFlag* cancel) {
    const ColumnMap& source = table.ensure_column_map();
    std::optional<ColumnMap> outputs;
    if (plan_.having) outputs = column_map_of(DZ_TRY(derive_output_columns(stmt.columns, table.columns)));
    std::vector<uint64_t> order(keys_.size());
    std::iota(order.begin(), order.end(), uint64_t{0});
    if (!plan_.key_slots.empty()) {
      DZ_CHECK(sort_indices_cancellable(std::span<uint64_t>(order), cancel, [&](uint64_t a, uint64_t b) {
        return compare_value_lists(keys_[a], keys_[b]);
      }));
    }
    CancelPoll poll(cancel);
    std::vector<Row> rows;
    std::vector<Value> values;
    // The finished values of hidden calls [from, from + n) of group `g`.
    auto hidden = [&](uint64_t g, size_t from, size_t n, std::vector<Value>& into) -> Result<void, SqlError> {
      const AggregateState* state = states_.data() + g * calls_.size() + item_calls_;
      into.clear();
      for (size_t h = from; h < from + n; ++h) into.push_back(DZ_TRY(state[h].finish()));
      return {};
    };
    EvalSession session;
    session.columns = &source;
    session.cancel = cancel;
    std::vector<Value> item_values;
    for (const uint64_t g : order) {
      if (poll.tick()) return fail(SqlError::interrupted());
      const AggregateState* state = states_.data() + g * calls_.size();
      Row row;
      auto output_row = [&]() -> Result<void, SqlError> {
        row.reserve(plan_.items.size());
        size_t c = 0;
        size_t b = 0;
        for (const FoldItem& item : plan_.items) {
          if (item.aggregate) {
            row.push_back(DZ_TRY(state[c++].finish()));
          } else if (item.expression == nullptr) {
            row.push_back(firsts_[g * bare_.size() + b++]);
          } else {
            DZ_CHECK(hidden(g, item.first_call, item.calls, item_values));
            session.row = first_rows_[g];
            const Expr resolved = with_aggregate_values(*item.expression, item_values);
            row.push_back(DZ_TRY(eval_expr_with_session(resolved, EvalContext{session, nullptr})));
          }
        }
        return {};
      };
      // HAVING decides before the SELECT items are computed, as the
      // pipeline does: a group it removes never fails on its items.
      if (plan_.having) {
        DZ_CHECK(hidden(g, plan_.having_call, plan_.hidden_calls.size() - plan_.having_call, values));
        if (!DZ_TRY(having_passes(**stmt.having, values, source, first_rows_[g], *outputs, row, output_row, cancel))) {
          continue;
        }
      }
      if (row.empty()) DZ_CHECK(output_row());
      rows.push_back(std::move(row));
    }
    DZ_CHECK(offset_then_limit(rows, stmt.limit, stmt.offset, cancel));
    return QueryResult{plan_.names, std::move(rows)};
  }

  bool same_as_previous(std::span<const Value> row) const {
    if (!previous_) return false;
    const Row& key = keys_[*previous_];
    for (const size_t k : varying_) {
      const Value& v = row[plan_.key_slots[k]];
      const Collation collation = plan_.key_collations[k];
      const Ordering o = groups_as_itself(v, collation) ? v.cmp_full(key[k])
                                                        : normalize_key_value(collation, v).cmp_full(key[k]);
      if (o != Ordering::Equal) return false;
    }
    return true;
  }

  Result<size_t, SqlError> group_of(std::span<const Value> row) {
    if (same_as_previous(row)) return *previous_;
    key_.clear();
    for (size_t k = 0; k < plan_.key_slots.size(); ++k) {
      key_.push_back(normalize_key_value(plan_.key_collations[k], row[plan_.key_slots[k]]));
    }
    if (auto found = index_.find(std::span<const Value>(key_)); found != index_.end()) {
      previous_ = found->second;
      return found->second;
    }
    for (const FoldItem* c : calls_) states_.emplace_back(c->kind, c->collation);
    for (const FoldItem* b : bare_) firsts_.push_back(row[b->slot]);
    if (plan_.reads_first_rows()) first_rows_.emplace_back(row.begin(), row.end());
    previous_ = keys_.size();
    index_.emplace(key_, keys_.size());
    keys_.push_back(key_);
    DZ_CHECK(held_.charge(keys_));
    return *previous_;
  }

  const FoldPlan& plan_;
  std::vector<const FoldItem*> calls_;
  std::vector<const FoldItem*> bare_;  // SELECT items read from a group's first entry
  std::vector<size_t> varying_;         // the GROUP BY keys that tell entries apart
  std::vector<AggregateState> states_;  // per group, one per call
  std::vector<Value> firsts_;           // per group, one per bare item
  std::vector<Row> first_rows_;         // per group, its first entry's row (for HAVING)
  size_t item_calls_ = 0;               // the calls of the SELECT list, before those of HAVING
  std::vector<Row> keys_;
  absl::flat_hash_map<Row, size_t, RowKeyHash, RowKeyEqual> index_;
  std::optional<size_t> previous_;
  HeldRows held_;  // the group table, charged as the pipeline charges its own
  Row key_;
  bool seen_ = false;
};

}  // namespace

Result<std::optional<QueryResult>, SqlError> execute_index_entry_fold(ScanSource& source, const SelectStmt& stmt,
                                                                      const TableSchema& table,
                                                                      const CancelFlag* cancel, bool inverted_paths) {
  using Out = std::optional<QueryResult>;
  if (!stmt.where_clause || !stmt.joins.empty() || !fold_shape(stmt)) return Out();
  const Expr& where = **stmt.where_clause;
  const AccessPath path = plan_access_path(table, &where, inverted_paths);
  const auto* scan = std::get_if<path::IndexScan>(&path);
  if (scan == nullptr || plan_key_order_read(stmt, table, path)) return Out();
  const std::optional<std::vector<std::pair<size_t, size_t>>> covered = statement_covering_columns(table, stmt, path);
  if (!covered) return Out();
  // Where the walk leaves conjuncts of the WHERE, each entry's row is built
  // as wide as the table (the columns the entries lack NULL, as the
  // general road builds it) and tested before it folds.
  const bool applied = index_scan_covers_where(table, where, path);
  const ColumnMap& map = table.ensure_column_map();
  std::optional<FoldPlan> plan = plan_fold(stmt, table, !applied);
  if (!plan) return Out();
  if (applied && plan->reads_first_rows()) plan = plan_fold(stmt, table, true);
  PipelineInput in{table.columns, stmt, table.columns.size(), cancel, nullptr, true};
  in.source_map = &map;
  DZ_CHECK(check_column_references(in));
  EvalSession session;
  session.columns = &map;
  session.cancel = cancel;
  EvalSessionScope scope(session);
  if (scope.error()) return fail(*scope.error());
  std::vector<bool> fixed;
  const size_t eq_columns = std::min(scan->eq_count, scan->key_positions.size());
  const auto prefix_end = scan->key_positions.begin() + static_cast<ptrdiff_t>(eq_columns);
  for (const size_t slot : plan->key_slots) {
    fixed.push_back(std::find(scan->key_positions.begin(), prefix_end, plan->outputs[slot]) != prefix_end);
  }
  EntryFolder folder(*plan, fixed);
  CancelPoll poll(cancel);
  bool folded = true;
  auto take = [&](Row& row) -> Result<bool, SqlError> {
    if (poll.tick()) return fail(SqlError::interrupted());
    if (!applied) {
      session.row = row;
      if (!filter_passes(DZ_TRY(eval_expr_with_session(where, EvalContext{session, nullptr})))) return true;
    }
    folded = DZ_TRY(folder.add(row));
    return folded;
  };
  DZ_CHECK(walk_covering_entries(source, table, *scan, *covered, plan->outputs, take));
  if (!folded) return Out();
  if (poll.check_now()) return fail(SqlError::interrupted());
  return Out(DZ_TRY(folder.finish(stmt, table, cancel)));
}

}  // namespace dz::sql
