#include "sql/select/scalar_lookup.hpp"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "sql/access/decode_plans.hpp"
#include "sql/eval/collate.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/output_name.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/correlated_apply.hpp"
#include "sql/select/entry_row_fold.hpp"
#include "sql/select/grouping.hpp"
#include "sql/select/join_hash_table.hpp"
#include "sql/select/outer_key_probes.hpp"
#include "sql/select/output_columns.hpp"

namespace dz::sql {

namespace {

bool holds_aggregate(const SelectColumn& c) {
  return c.kind == SelectColumn::Kind::Expr && expr_contains_aggregate(**c.expr, true);
}

// One aggregate item over one stored table, nothing that orders, limits,
// groups, nests or varies per call.
const Expr* lookup_aggregate(const SelectStmt& s, const Schema& schema, const CteMap& ctes) {
  if (s.from.empty() || !s.joins.empty() || s.from_subquery || s.from_args || s.from_json_table ||
      !s.group_by.empty() || s.having || !s.order_by.empty() || s.limit || s.offset || s.distinct ||
      s.columns.size() != 1 || s.columns[0].kind != SelectColumn::Kind::Expr) {
    return nullptr;
  }
  const std::string name = fold_name(s.from);
  if (ctes.get(name) || schema.views.contains(name)) return nullptr;
  const TableSchema* table = schema.lookup_table(name);
  if (table == nullptr || table != schema.table(name)) return nullptr;
  const Expr& e = **s.columns[0].expr;
  if (!expr_contains_aggregate(e, false) || expr_contains_window_function(e) || select_contains_subquery(s)) {
    return nullptr;
  }
  std::optional<std::string> volatile_call;
  find_volatile_call(s, volatile_call);
  return volatile_call ? nullptr : &e;
}

// The inner rows grouped by their kind-exact key values, each group's
// aggregate computed when an outer row first needs it.
class GroupedAggregate {
 public:
  GroupedAggregate(const ScalarLookup& lookup, std::vector<Row> rows, const CancelFlag* cancel)
      : lookup_(lookup), rows_(std::move(rows)), map_(column_map_of(lookup.columns)), cancel_(cancel) {}

  Result<void, SqlError> build() {
    absl::flat_hash_map<ExactKey, uint32_t, ExactKeyHash, ExactKeyEq> index;
    CancelCountdown countdown(cancel_);
    for (const Row& r : rows_) {
      DZ_CHECK(countdown.step());
      ExactKey key;
      bool null_key = false;
      for (const CorrelationKey& k : lookup_.keys) {
        null_key = null_key || r[k.inner].is_null();
        key.values.push_back(r[k.inner]);
      }
      if (null_key) continue;  // `=` never holds for it
      auto [it, fresh] = index.try_emplace(std::move(key), static_cast<uint32_t>(groups_.size()));
      if (fresh) {
        groups_.emplace_back();
        heads_.push_back(it->first.values);
      }
      groups_[it->second].push_back(&r);
    }
    memo_.resize(groups_.size());
    std::vector<size_t> positions(lookup_.keys.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    table_.emplace(DZ_TRY(JoinHashTable::build(heads_, positions, countdown)));
    return {};
  }

  Result<Value, SqlError> value_for(std::span<const Value> outer) {
    probe_.clear();
    for (const CorrelationKey& k : lookup_.keys) probe_.push_back(outer[k.outer]);
    table_->candidates(probe_, candidates_);
    matched_.clear();
    for (uint32_t g : candidates_) {
      bool all = true;
      for (size_t i = 0; i < lookup_.keys.size() && all; ++i) {
        const CorrelationKey& k = lookup_.keys[i];
        all = DZ_TRY(k.inner_written_left ? eval_binary_op_collated(heads_[g][i], probe_[i], k.collation)
                                          : eval_binary_op_collated(probe_[i], heads_[g][i], k.collation));
      }
      if (all) matched_.push_back(g);
    }
    if (matched_.empty()) {
      if (!empty_) empty_ = DZ_TRY(aggregate(RowGroup{}));
      return *empty_;
    }
    if (matched_.size() == 1) {
      std::optional<Value>& memo = memo_[matched_[0]];
      if (!memo) memo = DZ_TRY(aggregate(groups_[matched_[0]]));
      return *memo;
    }
    // Rows of several exact keys fold together, in their source order.
    RowGroup all;
    for (uint32_t g : matched_) all.insert(all.end(), groups_[g].begin(), groups_[g].end());
    std::sort(all.begin(), all.end());
    return aggregate(all);
  }

 private:
  Result<Value, SqlError> aggregate(const RowGroup& group) {
    return eval_group_expr(lookup_.aggregate, map_, group, cancel_, lookup_.columns.size(), nullptr);
  }

  const ScalarLookup& lookup_;
  std::vector<Row> rows_;
  ColumnMap map_;
  const CancelFlag* cancel_;
  std::vector<RowGroup> groups_;
  std::vector<Row> heads_;  // each group's key values
  std::vector<std::optional<Value>> memo_;
  std::optional<Value> empty_;
  std::optional<JoinHashTable> table_;
  std::vector<Value> probe_;
  std::vector<uint32_t> candidates_;
  std::vector<uint32_t> matched_;
};

}  // namespace

std::optional<KeyedEntryProbe> entry_probe_of(const ScalarLookup& lookup, const Schema& schema) {
  if (lookup.aggregate.as<expr::CountStar>() == nullptr || lookup.rows.where_clause) return std::nullopt;
  return plan_keyed_entry_probe(schema, lookup.rows.from, lookup.keys);
}

std::vector<ScalarLookup> plan_scalar_lookups(const Schema& schema, const CteMap& ctes, const CancelFlag* cancel,
                                              const SelectStmt& stmt, const SourceScope& scope) {
  std::vector<ScalarLookup> out;
  if (!stmt.group_by.empty() || stmt.having) return out;
  for (const SelectColumn& c : stmt.columns) {
    if (holds_aggregate(c)) return out;
  }
  for (const OrderByItem& o : stmt.order_by) {
    if (expr_contains_aggregate(*o.expr, true)) return out;
  }
  for (size_t i = 0; i < stmt.columns.size(); ++i) {
    const SelectColumn& c = stmt.columns[i];
    if (c.kind != SelectColumn::Kind::Expr) continue;
    const auto* scalar = (*c.expr)->as<expr::ScalarSubquery>();
    if (scalar == nullptr) continue;
    const Expr* aggregate = lookup_aggregate(*scalar->subquery, schema, ctes);
    if (aggregate == nullptr) continue;
    std::optional<LateralKeys> split = analyse_lateral_keys(*scalar->subquery, schema, &ctes, scope, cancel);
    if (!split) continue;
    ScalarLookup lookup{i, std::move(split->keys), std::move(split->columns), std::move(split->rest), *aggregate};
    lookup.rows.columns = {SelectColumn{}};
    out.push_back(std::move(lookup));
  }
  return out;
}

Result<void, SqlError> append_scalar_lookup_values(std::span<const ScalarLookup> lookups, const Schema& schema,
                                                   std::vector<Row>& rows, const SubqueryRunner& runner,
                                                   const TreeEntryCount& entries,
                                                   const TreePrefixCounts& prefix_counts, const CancelFlag* cancel) {
  for (const ScalarLookup& lookup : lookups) {
    std::optional<KeyedEntryCounts> counted;
    if (!rows.empty()) {
      if (const std::optional<KeyedEntryProbe> probe = entry_probe_of(lookup, schema)) {
        counted = DZ_TRY(KeyedEntryCounts::count(*probe, rows, entries, prefix_counts, UINT64_MAX));
      }
    }
    if (counted) {
      for (size_t r = 0; r < rows.size(); ++r) rows[r].push_back(Value::integer(static_cast<int64_t>(counted->of_row(r))));
    } else if (!rows.empty() && !DZ_TRY(append_entry_row_fold(lookup, schema, rows, entries, prefix_counts, cancel))) {
      SelectStmt read = lookup.rows;
      narrow_read(read, outer_key_narrowing(schema, read.from, lookup.keys, rows, entries));
      GroupedAggregate grouped(lookup, std::move(DZ_TRY(runner(read)).result.rows), cancel);
      DZ_CHECK(grouped.build());
      for (size_t r = 0; r < rows.size(); ++r) {
        if (r % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
        Value v = DZ_TRY(grouped.value_for(rows[r]));
        rows[r].push_back(std::move(v));
      }
    }
  }
  return check_cancel(cancel);
}

void point_items_at_lookups(std::span<const ScalarLookup> lookups, SelectStmt& stmt, size_t width) {
  for (size_t j = 0; j < lookups.size(); ++j) {
    SelectColumn& item = stmt.columns[lookups[j].item];
    if (!item.alias) item.alias = expr_output_name(**item.expr);
    item.expr = Box<Expr>(Expr(expr::InputRef{width + j, std::nullopt}));
  }
}

}  // namespace dz::sql
