#include "sql/select/keyed_exists.hpp"

#include <algorithm>
#include <numeric>

#include "absl/container/flat_hash_set.h"
#include "sql/eval/collate.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/select/correlated_apply.hpp"
#include "sql/select/entry_condition.hpp"
#include "sql/select/entry_row_condition.hpp"
#include "sql/select/join_hash_table.hpp"
#include "sql/select/keyed_entry_counts.hpp"
#include "sql/select/outer_bound_predicate.hpp"

namespace dz::sql {

namespace {

// An item whose value cannot fail: a constant or a column of either side.
bool quiet_item(const SelectColumn& c, const InnerSource& inner, const SourceScope& outer) {
  if (c.kind == SelectColumn::Kind::AllColumns) return true;
  if (c.kind != SelectColumn::Kind::Expr) return false;
  const Expr& e = **c.expr;
  if (e.as<expr::Literal>() != nullptr) return true;
  return (e.as<expr::Column>() != nullptr || e.as<expr::QualifiedColumn>() != nullptr) &&
         column_side(e, inner, outer).has_value();
}

// The inner rows the lookup probes, with where each source column sits in
// them.
struct InnerRead {
  std::vector<Row> rows;
  std::vector<size_t> at;  // per source position; only the read ones are meaningful
};

// The source's rows under the inner-only conditions, at the `wanted` source
// positions: a stored table is read at just those columns, a WITH name or
// view whole.
Result<InnerRead, SqlError> read_inner(const KeySplit& split, const std::vector<size_t>& wanted,
                                       const SubqueryRunner& runner, std::optional<Expr> narrowing) {
  SelectStmt read;
  read.from = split.rest.from;
  read.from_alias = split.rest.from_alias;
  read.where_clause = split.rest.where_clause;
  narrow_read(read, std::move(narrowing));
  InnerRead out;
  out.at.resize(split.source.columns.size());
  if (split.source.stored_table) {
    for (size_t i = 0; i < wanted.size(); ++i) {
      read.columns.push_back(SelectColumn{SelectColumn::Kind::Expr,
                                          Box<Expr>(Expr(expr::Column{split.source.columns[wanted[i]].name})),
                                          std::nullopt});
      out.at[wanted[i]] = i;
    }
  } else {
    read.columns.push_back(SelectColumn{});
    std::iota(out.at.begin(), out.at.end(), size_t{0});
  }
  SubqueryResult result = DZ_TRY(runner(read));
  if (!split.source.stored_table && result.result.columns.size() != split.source.columns.size()) {
    return fail(SqlError::plan("a keyed subquery's source changed its columns"));
  }
  out.rows = std::move(result.result.rows);
  return out;
}

}  // namespace

std::optional<KeyedEntryProbe> entry_probe_of(const KeyedExists& plan, const Schema& schema) {
  const KeySplit& split = plan.split;
  if (split.checked || !split.source.stored_table || !split.outer_conditions.empty()) return std::nullopt;
  std::optional<KeyedEntryProbe> probe = plan_keyed_entry_probe(schema, split.rest.from, split.keys);
  if (!probe || !split.rest.where_clause) return probe;
  // The conditions beside the key are tested on the entries of an index
  // holding the columns they read, else on the rows the entries name.
  if (!probe->index) return std::nullopt;
  const TableSchema* table = probed_table(schema, split.rest.from);
  if (table == nullptr) return std::nullopt;
  const auto index = std::find_if(table->indexes.begin(), table->indexes.end(), [&](const IndexDef& i) {
    return index_tree_name(table->name, i.name) == probe->tree;
  });
  if (index == table->indexes.end()) return std::nullopt;
  if (std::optional<EntryCondition> condition =
          EntryCondition::make(*table, *index, **split.rest.where_clause, split.source)) {
    probe->condition = std::make_shared<EntryCondition>(std::move(*condition));
    return probe;
  }
  // Else each entry's row is read and tested, up to the first that passes.
  std::optional<EntryRowCondition> on_rows =
      EntryRowCondition::make(*table, *index, **split.rest.where_clause, split.source);
  if (!on_rows) return std::nullopt;
  probe->condition = std::make_shared<EntryRowCondition>(std::move(*on_rows));
  return probe;
}

std::optional<KeyedExists> plan_keyed_exists(const Expr& conjunct, const Schema& schema, const CteMap* ctes,
                                             const SourceScope& outer, const CancelFlag* cancel) {
  const auto* exists = conjunct.as<expr::Exists>();
  if (exists == nullptr) return std::nullopt;
  const SelectStmt& s = *exists->subquery;
  if (!s.group_by.empty() || s.having || !s.order_by.empty() || s.limit || s.offset) return std::nullopt;
  std::optional<KeySplit> split = split_correlation_keys(s, schema, ctes, outer, cancel, true);
  if (!split) return std::nullopt;
  for (const SelectColumn& c : s.columns) {
    if (!quiet_item(c, split->source, outer)) return std::nullopt;
  }
  if (!split->outer_conditions.empty() && !prepare_outer_conditions(*split, outer)) return std::nullopt;
  return KeyedExists{exists->negated, std::move(*split)};
}

Result<KeyedExistsLookup, SqlError> KeyedExistsLookup::load(const KeyedExists& plan, const SourceScope& outer,
                                                             const SubqueryRunner& runner,
                                                             std::optional<Expr> narrowing,
                                                             const CancelFlag* cancel) {
  DZ_CHECK(check_cancel(cancel));
  const KeySplit& split = plan.split;
  KeyedExistsLookup out;
  out.negated_ = plan.negated;
  out.checked_ = split.checked;
  out.conditions_ = prepare_outer_conditions(split, outer);
  std::vector<size_t> wanted;
  for (const CorrelationKey& k : split.keys) wanted.push_back(k.inner);
  if (out.conditions_) {
    for (size_t p : out.conditions_->inner_positions()) wanted.push_back(p);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  InnerRead read = DZ_TRY(read_inner(split, wanted, runner, std::move(narrowing)));
  out.keys_ = split.keys;
  std::vector<size_t> positions;
  if (out.conditions_) {
    out.conditions_->move_inner_positions(read.at);
    for (CorrelationKey& k : out.keys_) {
      k.inner = read.at[k.inner];
      positions.push_back(k.inner);
    }
    out.rows_ = std::move(read.rows);
    if (split.checked) out.null_keyed_ = null_key_rows(out.rows_, out.keys_);
  } else {
    // Only the distinct key tuples matter.
    absl::flat_hash_set<ExactKey, ExactKeyHash, ExactKeyEq> seen;
    for (size_t r = 0; r < read.rows.size(); ++r) {
      if (r % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
      ExactKey tuple;
      // Copied: two keys may read the same inner column.
      for (const CorrelationKey& k : out.keys_) tuple.values.push_back(read.rows[r][read.at[k.inner]]);
      if (auto [it, fresh] = seen.insert(std::move(tuple)); fresh) out.rows_.push_back(it->values);
    }
    for (size_t i = 0; i < out.keys_.size(); ++i) {
      out.keys_[i].inner = i;
      positions.push_back(i);
    }
  }
  CancelCountdown countdown(cancel);
  out.table_ = std::make_shared<const JoinHashTable>(DZ_TRY(JoinHashTable::build(out.rows_, positions, countdown)));
  out.probe_.resize(out.keys_.size());
  DZ_CHECK(check_cancel(cancel));
  return out;
}

Result<std::optional<bool>, SqlError> KeyedExistsLookup::holds(std::span<const Value> outer,
                                                               const CancelFlag* cancel) {
  if (checked_) {
    if (!checked_key_matches(*table_, rows_, keys_, null_keyed_, *conditions_, outer, cancel, candidates_)) {
      return std::optional<bool>();
    }
    return std::optional<bool>(!candidates_.empty() != negated_);
  }
  for (size_t i = 0; i < keys_.size(); ++i) probe_[i] = outer[keys_[i].outer];
  table_->candidates(probe_, candidates_);
  if (candidates_.empty()) return negated_;
  if (conditions_) conditions_->bind(outer);
  for (uint32_t r : candidates_) {
    const Row& inner = rows_[r];
    bool all = true;
    for (size_t i = 0; i < keys_.size() && all; ++i) {
      const CorrelationKey& k = keys_[i];
      all = DZ_TRY(k.inner_written_left ? eval_binary_op_collated(inner[k.inner], probe_[i], k.collation)
                                        : eval_binary_op_collated(probe_[i], inner[k.inner], k.collation));
    }
    if (all && (!conditions_ || DZ_TRY(conditions_->holds(inner, cancel)))) return !negated_;
  }
  return negated_;
}

Result<std::optional<bool>, SqlError> LazyKeyedExists::holds(std::span<const Value> outer_row,
                                                             const SourceScope& outer, const SubqueryRunner& runner,
                                                             const CancelFlag* cancel) {
  if (counted_) {
    if (const std::optional<uint64_t> found = counted_->at(outer_row)) return std::optional<bool>((*found != 0) != plan_.negated);
  }
  if (!lookup_) lookup_.emplace(DZ_TRY(KeyedExistsLookup::load(plan_, outer, runner, std::move(narrowing_), cancel)));
  return lookup_->holds(outer_row, cancel);
}

Result<void, SqlError> LazyKeyedExists::expect_outer_rows(const Schema& schema, std::span<const Row> outer_rows,
                                                          const TreeEntryCount& entries,
                                                          const TreePrefixCounts& prefix_counts) {
  if (lookup_ || counted_ || plan_.split.checked || !plan_.split.source.stored_table || !entries) return {};
  if (const std::optional<KeyedEntryProbe> probe = entry_probe_of(plan_, schema)) {
    counted_ = DZ_TRY(KeyedEntryCounts::count(*probe, outer_rows, entries, prefix_counts, 1));
    if (counted_) {
      counted_->index_by_value(outer_rows);
      return {};
    }
  }
  narrowing_ = outer_key_narrowing(schema, plan_.split.rest.from, plan_.split.keys, outer_rows, entries);
  return {};
}

Result<void, SqlError> filter_by_keyed_exists(const KeyedExists& plan, const Schema& schema, const SourceScope& outer,
                                              const SubqueryRunner& runner, const TreeEntryCount& entries,
                                              const TreePrefixCounts& prefix_counts, std::vector<Row>& rows,
                                              const CancelFlag* cancel) {
  DZ_CHECK(check_cancel(cancel));
  if (rows.empty()) return {};
  if (const std::optional<KeyedEntryProbe> probe = entry_probe_of(plan, schema)) {
    if (const auto found = DZ_TRY(KeyedEntryCounts::count(*probe, rows, entries, prefix_counts, 1))) {
      size_t kept = 0;
      for (size_t i = 0; i < rows.size(); ++i) {
        if ((found->of_row(i) != 0) == plan.negated) continue;
        if (kept != i) rows[kept] = std::move(rows[i]);
        ++kept;
      }
      rows.resize(kept);
      return check_cancel(cancel);
    }
  }
  std::optional<Expr> narrowing;
  if (plan.split.source.stored_table && entries) {
    narrowing = outer_key_narrowing(schema, plan.split.rest.from, plan.split.keys, rows, entries);
  }
  KeyedExistsLookup lookup = DZ_TRY(KeyedExistsLookup::load(plan, outer, runner, std::move(narrowing), cancel));
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    const std::optional<bool> holds = DZ_TRY(lookup.holds(rows[i], cancel));
    if (!holds) return fail(SqlError::plan("a checked EXISTS filtered in one pass"));
    if (!*holds) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return check_cancel(cancel);
}

}  // namespace dz::sql
