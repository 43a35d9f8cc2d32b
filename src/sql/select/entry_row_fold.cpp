#include "sql/select/entry_row_fold.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>

#include "sql/access/index_scan.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/eval/session.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/access/aggregate_state.hpp"
#include "sql/select/aggregate_values.hpp"
#include "sql/select/expr_properties.hpp"
#include "sql/select/grouping.hpp"
#include "sql/select/entry_row_read.hpp"
#include "sql/select/keyed_entry_counts.hpp"
#include "sql/select/outer_key_probes.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

namespace {

// The rows the walked entries name, each key's in the order its entries
// lie in, the keys one after another in the order the walk took them.
class EntryRows final : public TreeEntryTest {
 public:
  // `read`: the positions the aggregate reads.
  EntryRows(const TableSchema& table, size_t index_parts, std::span<const size_t> read)
      : tree_(table.name), index_parts_(index_parts), read_(PreparedIndex::make(table, read)) {}

  void start(std::span<const uint8_t> prefix, std::vector<uint8_t>& out) const override {
    out.assign(prefix.begin(), prefix.end());
    firsts_.push_back(rows_.size());
  }

  // Each entry's row is taken; an entry whose row is gone names nothing.
  Result<Verdict, SqlError> verdict(std::span<const uint8_t> entry_key, ScanSource& source) override {
    const std::optional<EntryRow> entry_row = DZ_TRY(read_entry_row(entry_key, index_parts_, tree_, source, spill_));
    if (!entry_row) return Verdict::Skipped;
    session_.cancel = source.cancel();
    Row row;
    DZ_CHECK(index_key_values_from_row(read_, entry_row->key, entry_row->stored, row, &session_));
    rows_.push_back(std::move(row));
    return Verdict::Counts;
  }

  bool reads_rows() const override { return true; }

  // Sets `out` to the rows under the `k`-th key walked. Requires the walk
  // done.
  void group(size_t k, RowGroup& out) const {
    const size_t end = k + 1 < firsts_.size() ? firsts_[k + 1] : rows_.size();
    out.clear();
    for (size_t i = firsts_[k]; i < end; ++i) out.push_back(&rows_[i]);
  }

 private:
  std::string tree_;
  size_t index_parts_ = 0;  // the entry's values before the row key
  PreparedIndex read_;
  EvalSession session_;
  std::vector<Row> rows_;
  // Where each key's rows begin in rows_; `start` is the walk's only word
  // that a key begins, and it is const.
  mutable std::vector<size_t> firsts_;
  txn::Bytes spill_;
};

// The table's columns the aggregate reads: every one where a name in it
// resolves to none (the fold then fails as the statement read would).
std::vector<size_t> aggregate_positions(const Expr& aggregate, const TableSchema& table) {
  std::vector<size_t> out;
  bool known = true;
  walk_operands(aggregate, [&](const Expr& n) {
    if (n.as<expr::Column>() == nullptr && n.as<expr::QualifiedColumn>() == nullptr) return WalkStep::Descend;
    const std::optional<size_t> at = resolve_column_ref(table.columns, n);
    if (at) out.push_back(*at);
    known = at.has_value();
    return known ? WalkStep::Skip : WalkStep::Stop;
  });
  if (!known) {
    out.resize(table.columns.size());
    std::iota(out.begin(), out.end(), size_t{0});
  }
  return out;
}

// The aggregate as the folding roads take it: one plain COUNT, SUM, AVG,
// MIN or MAX over one INTEGER or REAL column, whose values compare as
// numbers; none for any other aggregate.
struct PlainFold {
  AggregateKind kind = AggregateKind::Count;
  Collation collation = Collation::Binary;
  size_t column = 0;
};

std::optional<PlainFold> plain_fold_of(const Expr& aggregate, const ColumnMap& map, const TableSchema& table) {
  const std::optional<PlainAggregateCall> call = plain_aggregate_call(aggregate, map);
  if (!call || call->arg == nullptr) return std::nullopt;
  const std::optional<size_t> column = evaluated_column_position(*call->arg, map);
  if (!column || *column >= table.columns.size()) return std::nullopt;
  const ValueKind kind = table.columns[*column].data_type.kind();
  if (kind != ValueKind::Integer && kind != ValueKind::Real) return std::nullopt;
  return PlainFold{call->kind, call->collation, *column};
}

// The plain aggregate over the group, folded as the folding roads fold it;
// nothing where a value does not fold or the result does not finish, which
// the general evaluation then meets with its own error.
std::optional<Value> fold_plainly(const PlainFold& fold, const RowGroup& group) {
  AggregateState state(fold.kind, fold.collation);
  for (const Row* row : group) {
    const Value& v = (*row)[fold.column];
    if (v.is_null()) {
      state.add_null();
    } else if (!state.add_value(v)) {
      return std::nullopt;
    }
  }
  Result<Value, SqlError> out = state.finish();
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The probe of the lookup's key through a plain non-unique index over a
// table without VIRTUAL columns, with the index's key count; nothing else.
std::optional<std::pair<KeyedEntryProbe, size_t>> index_probe_of(const ScalarLookup& lookup, const Schema& schema,
                                                                  const TableSchema*& table) {
  if (lookup.rows.where_clause || lookup.aggregate.as<expr::CountStar>() != nullptr) return std::nullopt;
  std::optional<KeyedEntryProbe> probe = plan_keyed_entry_probe(schema, lookup.rows.from, lookup.keys);
  if (!probe || !probe->index) return std::nullopt;
  table = probed_table(schema, lookup.rows.from);
  if (table == nullptr || table->has_virtual_columns || table->columns.size() != lookup.columns.size()) {
    return std::nullopt;
  }
  const auto index = std::find_if(table->indexes.begin(), table->indexes.end(), [&](const IndexDef& i) {
    return index_tree_name(table->name, i.name) == probe->tree;
  });
  if (index == table->indexes.end() || index->unique || index->is_inverted() || index->has_predicate()) {
    return std::nullopt;
  }
  return std::pair{std::move(*probe), index->keys.size()};
}

}  // namespace

Result<bool, SqlError> append_entry_row_fold(const ScalarLookup& lookup, const Schema& schema, std::vector<Row>& rows,
                                             const TreeEntryCount& entries, const TreePrefixCounts& prefix_counts,
                                             const CancelFlag* cancel) {
  const TableSchema* table = nullptr;
  std::optional<std::pair<KeyedEntryProbe, size_t>> planned = index_probe_of(lookup, schema, table);
  if (!planned || rows.empty()) return false;
  auto [probe, index_parts] = std::move(*planned);
  const auto read = std::make_shared<EntryRows>(*table, index_parts, aggregate_positions(lookup.aggregate, *table));
  probe.condition = read;
  const std::optional<KeyedEntryCounts> walked =
      DZ_TRY(KeyedEntryCounts::count(probe, rows, entries, prefix_counts, UINT64_MAX));
  if (!walked) return false;
  const ColumnMap map = column_map_of(lookup.columns);
  const std::optional<PlainFold> plain = plain_fold_of(lookup.aggregate, map, *table);
  const auto fold = [&](const RowGroup& group) -> Result<Value, SqlError> {
    if (plain) {
      if (std::optional<Value> v = fold_plainly(*plain, group)) return std::move(*v);
    }
    return eval_group_expr(lookup.aggregate, map, group, cancel, lookup.columns.size(), nullptr);
  };
  // Each key's value is folded when an outer row first needs it, as the
  // rows come, so the first error is the one those rows meet.
  // The distinct keys are no more than the rows.
  std::vector<std::optional<Value>> by_key(rows.size());
  std::optional<Value> over_none;
  RowGroup group;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    const std::optional<size_t> key = walked->key_of_row(r);
    std::optional<Value>& memo = key ? by_key[*key] : over_none;
    if (!memo) {
      if (key) {
        read->group(*key, group);
      } else {
        group.clear();
      }
      memo = DZ_TRY(fold(group));
    }
    rows[r].push_back(*memo);
  }
  return true;
}

}  // namespace dz::sql
