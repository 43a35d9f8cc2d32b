// MIN and MAX read from an end of a tree that leads with their column: the
// first entry in key order holds the smallest value and the last the
// largest, so each call reads from one end until an entry holds a value
// (index entries of NULL come first and are stepped over) and passes the
// WHERE, whose primary-key stretch bounds where the read starts and ends.
// After an equality prefix the same holds within the prefix's range.
#include "sql/access/execute_access_path.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/access/index_scan.hpp"
#include "sql/access/key_end_prefix.hpp"
#include "sql/access/key_stretch.hpp"
#include "sql/access/leaf_walk.hpp"
#include "sql/access/scan_predicate.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/select/pipeline.hpp"

namespace dz::sql {

namespace {

// The WHERE tested on a table entry, the columns it reads decoded.
class EntryCondition {
 public:
  EntryCondition(const TableSchema& table, const Expr& where, const CancelFlag* cancel)
      : table_(table),
        where_(where),
        decoder_(PreparedIndex::make(table, collect_column_refs_sorted(where, table.columns))),
        cancel_(cancel) {
    if (access_shortcuts().compiled_predicates) predicate_ = compile_scan_predicate(where, table.ensure_column_map());
  }

  Result<bool, SqlError> holds(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    EvalSession session;
    session.cancel = cancel_;
    DZ_CHECK(index_key_values_from_row(decoder_, key, value, row_, &session));
    const ColumnMap& map = table_.ensure_column_map();
    if (predicate_) return scan_truth(DZ_TRY(eval_scan_predicate(*predicate_, ScanPredicateContext{row_, &map, {}, cancel_})));
    session.columns = &map;
    session.row = row_;
    return scan_truth(DZ_TRY(eval_expr_with_session(where_, EvalContext{session})));
  }

 private:
  const TableSchema& table_;
  const Expr& where_;
  PreparedIndex decoder_;
  const CancelFlag* cancel_;
  std::optional<ScanPredicate> predicate_;
  Row row_;
};

// Where the read of one end begins and what it may pass over.
struct EndRead {
  std::string tree;
  KeyStretch stretch;
  std::optional<std::vector<uint8_t>> upper;  // a backward read's seek position
};

EndRead end_read(const FusedKeyEnd& plan, const TableSchema& table, const Expr* where) {
  if (!plan.index_tree.empty()) return EndRead{plan.index_tree, KeyStretch(table, AccessPath()), std::nullopt};
  KeyStretch stretch(table, where != nullptr ? plan_access_path(table, where, false) : AccessPath());
  std::optional<std::vector<uint8_t>> upper = stretch.backward_start();
  return EndRead{table.name, std::move(stretch), std::move(upper)};
}

// The value of the first entry from one end that holds one and passes the
// WHERE (NULL when none does); none when a value of another kind than the
// column's turns up.
Result<std::optional<Value>, SqlError> read_end(ScanSource& source, const EndRead& read, bool largest,
                                                ValueKind kind, EntryCondition* condition) {
  std::optional<Value> found = Value::null();
  const txn::TableDescriptor d = DZ_TRY(source.resolve(read.tree));
  ScannedCells counted(source);
  // Past the stretch in the read's direction: the read is over.
  const ScanRangePosition past = largest ? ScanRangePosition::Below : ScanRangePosition::Above;
  auto step = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
    if (!read.stretch.whole_tree()) {
      const ScanRangePosition at = DZ_TRY(read.stretch.locate(key));
      if (at == past) return false;
      if (at != ScanRangePosition::Inside) return true;
    }
    Value v = DZ_TRY(decode_key_value(key)).value;
    if (v.is_null()) return true;
    if (condition != nullptr && !DZ_TRY(condition->holds(key, value))) return true;
    if (v.kind() != kind) {
      found.reset();
      return false;
    }
    found = std::move(v);
    return false;
  };
  auto never = [](std::span<const uint8_t>) { return false; };
  if (largest) {
    DZ_CHECK(walk_leaves_backward(source, d.root_page, read.upper, counted, true, true, never, step));
  } else {
    DZ_CHECK(walk_leaves_from(source, d.root_page, read.stretch.start(), counted, true, true, never, step));
  }
  if (source.cancelled()) return fail(SqlError::interrupted());
  return found;
}

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// The first entry from one end of a prefix's range whose column holds a
// value (NULL entries sort first), and its key; none when the range has
// none. A backward read seeks below `from`, a forward one from it, past an
// entry `after` already looked at.
Result<std::optional<std::pair<std::vector<uint8_t>, Value>>, SqlError> next_prefix_value(
    ScanSource& source, const PrefixEnd& read, bool largest, std::optional<std::vector<uint8_t>> from,
    const std::vector<uint8_t>* after, std::vector<uint8_t>& entry_value) {
  std::optional<std::pair<std::vector<uint8_t>, Value>> found;
  const txn::TableDescriptor d = DZ_TRY(source.resolve(read.tree));
  ScannedCells counted(source);
  const ScanRangePosition past = largest ? ScanRangePosition::Below : ScanRangePosition::Above;
  auto step = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
    if (!starts_with(key, read.prefix)) return false;
    if (after != nullptr && std::equal(key.begin(), key.end(), after->begin(), after->end())) return true;
    const ScanRangePosition at = DZ_TRY(scan_row_in_range(key, read.eq_count, read.bounds, read.range_columns));
    if (at == past) return false;
    if (at != ScanRangePosition::Inside) return true;
    Value v = DZ_TRY(decode_key_value(key.subspan(read.prefix.size()))).value;
    // Backward, the first NULL leaves only NULLs below it.
    if (v.is_null()) return !largest;
    found.emplace(std::vector<uint8_t>(key.begin(), key.end()), std::move(v));
    entry_value.assign(value.begin(), value.end());
    return false;
  };
  auto never = [](std::span<const uint8_t>) { return false; };
  if (largest) {
    DZ_CHECK(walk_leaves_backward(source, d.root_page, from, counted, true, true, never, step));
  } else {
    const std::vector<uint8_t>& start = from ? *from : read.prefix;
    DZ_CHECK(walk_leaves_from(source, d.root_page, start, counted, true, true, never, step));
  }
  if (source.cancelled()) return fail(SqlError::interrupted());
  return found;
}

// Whether the row of an entry passes the WHERE: a table entry is its row,
// an index entry names it.
Result<bool, SqlError> entry_row_passes(ScanSource& source, const TableSchema& table, const PrefixEnd& read,
                                        EntryCondition& condition, std::span<const uint8_t> key,
                                        std::span<const uint8_t> value) {
  if (read.index_key_columns == 0) return condition.holds(key, value);
  const std::vector<uint8_t> row_key = DZ_TRY(index_entry_row_key(key, value, read.unique, read.index_key_columns));
  const std::optional<txn::Bytes> row = DZ_TRY(source.get(table.name, row_key));
  if (!row) return false;
  return condition.holds(row_key, *row);
}

// The value of the first entry from one end of the prefix's range that
// holds one and whose row passes the WHERE (NULL when none does); none when
// a value of another kind than the column's turns up. An index entry's row
// is read after the walk, which then goes on past the entry.
Result<std::optional<Value>, SqlError> read_prefix_end(ScanSource& source, const TableSchema& table,
                                                       const PrefixEnd& read, bool largest, ValueKind kind,
                                                       EntryCondition* condition) {
  std::optional<std::vector<uint8_t>> from = largest ? encode_scan_upper_bound(read.prefix, read.bounds)
                                                     : encode_scan_bounds(read.prefix, read.bounds);
  if (!largest && !from) {
    // NULL's tag is the least, and a NULL's encoding is its tag alone: the
    // first value that is not NULL starts at or after the next tag.
    from = read.prefix;
    from->push_back(static_cast<uint8_t>(KeyTag::Null) + 1);
  }
  std::optional<std::vector<uint8_t>> after;
  std::vector<uint8_t> entry_value;
  while (true) {
    auto next = DZ_TRY(next_prefix_value(source, read, largest, from, after ? &*after : nullptr, entry_value));
    if (!next) return std::optional<Value>(Value::null());
    auto& [key, v] = *next;
    bool passes = condition == nullptr || read.exact;
    if (!passes) passes = DZ_TRY(entry_row_passes(source, table, read, *condition, key, entry_value));
    if (passes) {
      if (v.kind() != kind) return std::optional<Value>();
      return std::optional<Value>(std::move(v));
    }
    from = key;
    after = std::move(key);
  }
}

}  // namespace

Result<std::optional<QueryResult>, SqlError> execute_key_end(ScanSource& source, const FusedKeyEnd& plan,
                                                             const SelectStmt& s, const TableSchema& table) {
  using Out = std::optional<QueryResult>;
  if (source.cancelled()) return fail(SqlError::interrupted());
  const Expr* where = s.where_clause ? &**s.where_clause : nullptr;
  if (where != nullptr) DZ_CHECK(check_where_columns(*where, table.ensure_column_map()));
  const std::optional<PrefixEnd>& prefix_read = plan.prefix;
  // An exact prefix's entries all pass: the WHERE is not prepared.
  std::optional<EntryCondition> condition;
  if (where != nullptr && !(prefix_read && prefix_read->exact)) condition.emplace(table, *where, source.cancel());
  std::optional<EndRead> read;
  if (!prefix_read) read.emplace(end_read(plan, table, where));
  const ValueKind kind = table.columns[plan.column].data_type.kind();
  std::optional<Value> ends[2];  // smallest, largest: each read once
  QueryResult out;
  Row row;
  for (const FusedAggregateCall& call : plan.calls) {
    const bool largest = call.kind == AggregateKind::Max;
    std::optional<Value>& end = ends[largest ? 1 : 0];
    if (!end) {
      EntryCondition* test = condition ? &*condition : nullptr;
      auto v = prefix_read ? DZ_TRY(read_prefix_end(source, table, *prefix_read, largest, kind, test))
                           : DZ_TRY(read_end(source, *read, largest, kind, test));
      if (!v) return Out();
      end = std::move(*v);
    }
    out.columns.push_back(call.output_name);
    row.push_back(*end);
  }
  out.rows.push_back(std::move(row));
  DZ_CHECK(offset_then_limit(out.rows, s.limit, s.offset, source.cancel()));
  return Out(std::move(out));
}

}  // namespace dz::sql
