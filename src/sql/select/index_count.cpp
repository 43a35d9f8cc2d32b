#include "sql/select/index_count.hpp"

#include <algorithm>

#include "sql/access/counting_leaf_walk.hpp"
#include "sql/access/key_values.hpp"
#include "sql/access/leaf_walk.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"

namespace dz::sql {

namespace {

bool starts_with(std::span<const uint8_t> bytes, std::span<const uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool is_range_op(BinaryOperator op) {
  return op == BinaryOperator::Lt || op == BinaryOperator::LtEq || op == BinaryOperator::Gt ||
         op == BinaryOperator::GtEq;
}

std::vector<uint8_t> encoded(const Value& v) {
  std::vector<uint8_t> out;
  encode_key_value(out, v);
  return out;
}

}  // namespace

bool index_scan_covers_where(const TableSchema& table, const Expr& where, const AccessPath& path) {
  const auto* scan = std::get_if<path::IndexScan>(&path);
  if (scan == nullptr || scan->key_positions.size() < scan->eq_count) return false;
  std::vector<bool> matched(scan->eq_count, false);
  // The bounds are on the index column after the prefix, or, when the
  // prefix fixes every column of the index, on the row key its entries go
  // on with (as the planner bounds them).
  std::optional<size_t> range_column;
  if (scan->key_positions.size() > scan->eq_count) {
    range_column = scan->key_positions[scan->eq_count];
  } else if (index_scan_follows_pk(table, path)) {
    range_column = table.primary_key[0];
  }
  size_t ranges = 0;
  for (const Expr* conjunct : split_conjuncts(where)) {
    const auto p = ColumnPredicate::from_conjunct(*conjunct, table);
    if (!p) {
      // A BETWEEN bounds the range column as its two comparisons do.
      std::vector<ColumnPredicate> between;
      collect_between_predicates(*conjunct, table, between);
      if (between.size() != 2 || between[0].column != range_column || between[1].column != range_column) return false;
      ranges += 2;
      continue;
    }
    if (p->op == BinaryOperator::Eq) {
      const auto at = std::find(scan->key_positions.begin(), scan->key_positions.begin() + scan->eq_count, p->column);
      if (at == scan->key_positions.begin() + scan->eq_count) return false;
      const size_t i = static_cast<size_t>(at - scan->key_positions.begin());
      if (matched[i]) return false;
      matched[i] = true;
      continue;
    }
    if (!is_range_op(p->op) || p->column != range_column) return false;
    ++ranges;
  }
  return std::all_of(matched.begin(), matched.end(), [](bool m) { return m; }) && ranges == scan->bounds.size();
}

IndexCountState::IndexCountState(const path::IndexScan& scan)
    : prefix_(scan.eq_prefix_key), start_(scan.eq_prefix_key), ranged_(!scan.bounds.empty()) {
  std::optional<std::vector<uint8_t>> lowest;
  for (const RangeBound& b : scan.bounds) {
    std::vector<uint8_t> bytes = encoded(b.value);
    switch (b.op) {
      case BinaryOperator::Gt:
        exclusive_lower_.push_back(bytes);
        [[fallthrough]];
      case BinaryOperator::GtEq:
        if (!lowest || *lowest < bytes) lowest = std::move(bytes);
        break;
      case BinaryOperator::Lt: upper_.push_back(UpperBound{std::move(bytes), false}); break;
      case BinaryOperator::LtEq: upper_.push_back(UpperBound{std::move(bytes), true}); break;
      default: break;
    }
  }
  if (lowest) start_.insert(start_.end(), lowest->begin(), lowest->end());
  // An entry is below an exclusive bound when below its bytes, below an
  // inclusive one when below the bytes past every entry holding it.
  end_ = prefix_successor(prefix_);
  for (const UpperBound& upper : upper_) {
    std::optional<std::vector<uint8_t>> below = prefix_;
    below->insert(below->end(), upper.bytes.begin(), upper.bytes.end());
    if (upper.inclusive) below = prefix_successor(*below);
    if (below && (!end_ || *below < *end_)) end_ = std::move(below);
  }
}

IndexCountState::Entry IndexCountState::judge(std::span<const uint8_t> key) const {
  if (!starts_with(key, prefix_)) return Entry::Past;
  if (!ranged_) return Entry::Counted;
  const std::span<const uint8_t> rest = key.subspan(prefix_.size());
  // A NULL in the range column matches no comparison.
  if (!rest.empty() && rest[0] == static_cast<uint8_t>(KeyTag::Null)) return Entry::Skipped;
  for (const std::vector<uint8_t>& lower : exclusive_lower_) {
    if (starts_with(rest, lower)) return Entry::Skipped;
  }
  for (const UpperBound& upper : upper_) {
    if (starts_with(rest, upper.bytes)) {
      // A rest beginning with an inclusive bound is that value plus the row
      // key: it is counted.
      if (!upper.inclusive) return Entry::Past;
      continue;
    }
    if (std::lexicographical_compare(upper.bytes.begin(), upper.bytes.end(), rest.begin(), rest.end())) {
      return Entry::Past;
    }
  }
  return Entry::Counted;
}

bool IndexCountState::count_index_entry(std::span<const uint8_t> key) {
  switch (judge(key)) {
    case Entry::Past: return false;
    case Entry::Skipped: return true;
    case Entry::Counted: ++count_; return true;
  }
  return true;
}

bool IndexCountState::holds_between(std::span<const uint8_t> first, std::span<const uint8_t> last) const {
  // The counted entries from start() on lie together: those with the
  // prefix do; the upper bounds cut them at one place; the NULLs of the
  // range column sort before every other value of it, and the entries
  // holding an exclusive lower bound's value lie at or before start(), so
  // a counted entry with a value after the prefix has every one of them
  // before it.
  if (ranged_ && first.size() <= prefix_.size()) return false;
  return judge(first) == Entry::Counted && judge(last) == Entry::Counted;
}

Result<std::optional<QueryResult>, SqlError> execute_index_count(txn::ReadTxn& txn, const SelectStmt& stmt,
                                                                 const TableSchema& table) {
  using Out = std::optional<QueryResult>;
  if (!stmt.where_clause || stmt.columns.empty() || !stmt.group_by.empty() || stmt.having || stmt.distinct) {
    return Out();
  }
  for (const SelectColumn& item : stmt.columns) {
    if (item.kind != SelectColumn::Kind::Expr || !(*item.expr)->as<expr::CountStar>()) return Out();
  }
  const AccessPath path = plan_access_path(table, &**stmt.where_clause, true);
  if (!index_scan_covers_where(table, **stmt.where_clause, path)) return Out();
  const auto& scan = std::get<path::IndexScan>(path);
  ReadScanSource source(txn);
  if (source.cancelled()) return fail(SqlError::interrupted());
  IndexCountState state(scan);
  state.add_counted(DZ_TRY(count_tree_from(
      source, scan.tree_name, state.start(),
      [&](std::span<const uint8_t> first, std::span<const uint8_t> last) { return state.holds_between(first, last); },
      state.end(),
      [&](std::span<const uint8_t> key, std::span<const uint8_t>) -> Result<bool, SqlError> {
        return state.count_index_entry(key);
      })));
  if (source.cancelled()) return fail(SqlError::interrupted());
  QueryResult out;
  Row row;
  for (const SelectColumn& item : stmt.columns) {
    out.columns.push_back(select_item_name(item));
    row.push_back(Value::integer(static_cast<int64_t>(state.count())));
  }
  out.rows.push_back(std::move(row));
  DZ_CHECK(offset_then_limit(out.rows, stmt.limit, stmt.offset, &txn.cancel_token()));
  return Out(std::move(out));
}

}  // namespace dz::sql
