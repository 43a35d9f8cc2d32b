#include "sql/select/join_probe.hpp"

#include <algorithm>

#include "sql/access/access_path.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/select/key_order_read.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/select/table_rows.hpp"

namespace dz::sql {

namespace {

Expr column_equals(const ColumnDef& column, int64_t value) {
  return Expr(expr::BinaryOp{Box<Expr>(Expr(expr::Column{column.name})), BinaryOperator::Eq,
                             Box<Expr>(Expr(expr::Literal{Value::integer(value)}))});
}

// `column IN (values)`; `values` ascending and distinct, as the list's
// prepared form keeps them for its binary search.
Expr column_in(const ColumnDef& column, std::span<const int64_t> values) {
  std::vector<Expr> list;
  list.reserve(values.size());
  for (const int64_t v : values) list.push_back(Expr(expr::Literal{Value::integer(v)}));
  return Expr(expr::InList{Box<Expr>(Expr(expr::Column{column.name})), std::move(list), false,
                           std::make_shared<const std::vector<int64_t>>(values.begin(), values.end())});
}

// Whether an equality on `column` reaches its rows through a key: the
// planner's path for `column = 0` is no scan of the whole table.
// The index's name when it does.
std::optional<std::string> index_reaching(const TableSchema& inner, size_t column) {
  const Expr probe = column_equals(inner.columns[column], 0);
  const AccessPath path = plan_access_path(inner, &probe, false);
  const auto* index = std::get_if<path::IndexScan>(&path);
  if (index == nullptr || index->eq_count == 0) return std::nullopt;
  return index->index_name;
}

bool single_integer_key(const TableSchema& t) {
  return t.primary_key.size() == 1 && t.columns[t.primary_key[0]].data_type.is(ValueKind::Integer);
}

}  // namespace

std::optional<JoinProbe> plan_join_probe(const TableSchema& inner, JoinType type, const JoinKeyPlan& keys) {
  if (type != JoinType::Inner && type != JoinType::Left) return std::nullopt;
  std::optional<JoinProbe> best;
  for (const JoinKey& k : keys.keys) {
    if (!inner.columns[k.right].data_type.is(ValueKind::Integer)) continue;
    std::optional<JoinProbe::Road> road;
    std::optional<std::string> index;
    if (!inner.primary_key.empty() && inner.primary_key[0] == k.right) {
      road = inner.primary_key.size() == 1 ? JoinProbe::Road::PrimaryKey : JoinProbe::Road::KeyPrefix;
    } else if (single_integer_key(inner) && (index = index_reaching(inner, k.right))) {
      road = JoinProbe::Road::Index;
    }
    // The roads in order of preference: a point read, a key stretch, an index.
    if (road && (!best || *road < best->road)) best = JoinProbe{*road, k.left, k.right, index.value_or("")};
  }
  return best;
}

std::string join_probe_phrase(const JoinProbe& probe, const TableSchema& inner, std::span<const ColumnDef> combined) {
  const std::string pair = inner.columns[probe.column].name + " = " + combined[probe.left_at].name;
  switch (probe.road) {
    case JoinProbe::Road::PrimaryKey: return "USING PRIMARY KEY (" + pair + ")";
    case JoinProbe::Road::KeyPrefix: return "USING PRIMARY KEY PREFIX (" + pair + ")";
    case JoinProbe::Road::Index: break;
  }
  return "USING INDEX " + probe.index_name + " (" + pair + ")";
}

Result<std::optional<std::vector<int64_t>>, SqlError> left_probe_keys(std::span<const Row> left, size_t at,
                                                                     CancelPoll& poll) {
  std::vector<int64_t> keys;
  keys.reserve(left.size());
  for (const Row& row : left) {
    if (poll.tick()) return fail(SqlError::interrupted());
    const Value& v = row[at];
    if (v.is_null()) continue;
    if (!v.is(ValueKind::Integer)) return std::optional<std::vector<int64_t>>();
    keys.push_back(v.as_integer());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return std::optional<std::vector<int64_t>>(std::move(keys));
}

namespace {

template <class Txn>
Result<std::vector<Row>, SqlError> read_probed(Txn& snapshot, const TableSchema& inner, const SelectStmt& read,
                                               const JoinProbe& probe, std::span<const int64_t> keys,
                                               const CancelFlag* cancel) {
  if (probe.road == JoinProbe::Road::PrimaryKey) {
    return read_rows_by_integer_keys(snapshot, inner, read, keys, cancel);
  }
  if (probe.road == JoinProbe::Road::KeyPrefix) {
    return read_rows_by_integer_key_prefixes(snapshot, inner, read, keys, cancel);
  }
  // The index road: one read of `column IN (keys)`, planned once, whose
  // list road gathers every key's entries before it reads their rows in
  // key order (one plan per key cost more than the rows it found); then
  // rows put in key order.
  SelectStmt stmt = read_with_key(inner, read);
  stmt.where_clause = Box<Expr>(column_in(inner.columns[probe.column], keys));
  TableRows found = DZ_TRY(execute_access_path_rows(snapshot, inner, stmt, std::nullopt, cancel));
  if (!found.where_applied) {
    DZ_CHECK(keep_rows_passing(**stmt.where_clause, column_map_of(inner.columns), found.rows, cancel));
  }
  std::vector<Row> rows = std::move(found.rows);
  const size_t at = inner.primary_key[0];
  auto below = [at](const Row& a, const Row& b) { return a[at].as_integer() < b[at].as_integer(); };
  // The list road reads the rows in key order already.
  if (!std::is_sorted(rows.begin(), rows.end(), below)) std::sort(rows.begin(), rows.end(), below);
  return rows;
}

}  // namespace

Result<std::vector<Row>, SqlError> read_probed_rows(txn::ReadTxn& snapshot, const TableSchema& inner,
                                                    const SelectStmt& read, const JoinProbe& probe,
                                                    std::span<const int64_t> keys, const CancelFlag* cancel) {
  return read_probed(snapshot, inner, read, probe, keys, cancel);
}

Result<std::vector<Row>, SqlError> read_probed_rows(txn::WriteTxn& txn, const TableSchema& inner,
                                                    const SelectStmt& read, const JoinProbe& probe,
                                                    std::span<const int64_t> keys, const CancelFlag* cancel) {
  return read_probed(txn, inner, read, probe, keys, cancel);
}

}  // namespace dz::sql
