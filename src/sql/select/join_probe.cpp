#include "sql/select/join_probe.hpp"

#include <algorithm>

#include "sql/access/access_path.hpp"
#include "sql/access/explain.hpp"
#include "sql/access/pk_prefix_plan.hpp"
#include "sql/parser/output_name.hpp"
#include "sql/select/key_order_read.hpp"
#include "sql/select/table_rows.hpp"

namespace dz::sql {

namespace {

Expr column_equals(const ColumnDef& column, int64_t value) {
  return Expr(expr::BinaryOp{Box<Expr>(Expr(expr::Column{column.name})), BinaryOperator::Eq,
                             Box<Expr>(Expr(expr::Literal{Value::integer(value)}))});
}

// The index through which an equality on `column` reaches its rows: the
// one the planner's path for `column = 0` takes, where that is a plain
// index (no predicate that `column = 0` happens to imply), else a plain
// index led by the column, a unique one first; none when there is none.
const IndexDef* index_reaching(const TableSchema& inner, size_t column) {
  const Expr probe = column_equals(inner.columns[column], 0);
  const AccessPath path = plan_access_path(inner, &probe, false);
  const auto* index = std::get_if<path::IndexScan>(&path);
  if (index == nullptr || index->eq_count == 0) return nullptr;
  const IndexDef* best = nullptr;
  for (const IndexDef& candidate : inner.indexes) {
    if (!plain_integer_index(inner, candidate, column)) continue;
    if (candidate.name == index->index_name) return &candidate;
    if (best == nullptr || (candidate.unique && !best->unique)) best = &candidate;
  }
  return best;
}

bool single_integer_key(const TableSchema& t) {
  return t.primary_key.size() == 1 && t.columns[t.primary_key[0]].data_type.is(ValueKind::Integer);
}

// The road by which `column` of `inner` is probed, if any: INTEGER, and
// leading its primary key or (for a table with one INTEGER primary key) an
// index.
std::optional<JoinProbe> probe_road(const TableSchema& inner, size_t column) {
  if (!inner.columns[column].data_type.is(ValueKind::Integer)) return std::nullopt;
  if (!inner.primary_key.empty() && inner.primary_key[0] == column) {
    return JoinProbe{inner.primary_key.size() == 1 ? JoinProbe::Road::PrimaryKey : JoinProbe::Road::KeyPrefix, 0,
                     column, ""};
  }
  if (!single_integer_key(inner)) return std::nullopt;
  const IndexDef* index = index_reaching(inner, column);
  if (index == nullptr) return std::nullopt;
  return JoinProbe{JoinProbe::Road::Index, 0, column, index->name};
}

std::string probe_phrase(const JoinProbe& probe, const TableSchema& inner, const std::string& value) {
  const std::string pair = inner.columns[probe.column].name + " = " + value;
  switch (probe.road) {
    case JoinProbe::Road::PrimaryKey: return "USING PRIMARY KEY (" + pair + ")";
    case JoinProbe::Road::KeyPrefix: return "USING PRIMARY KEY PREFIX (" + pair + ")";
    case JoinProbe::Road::Index: break;
  }
  return "USING INDEX " + probe.index_name + " (" + pair + ")";
}

// A computed key's expression as EXPLAIN shows it: columns by their
// combined names, literals as SQL literals, parameters as `?`, a nested
// operation in parentheses.
std::string left_key_text(const Expr& e, std::span<const ColumnDef> combined) {
  auto operand = [&](const Expr& x) {
    const std::string text = left_key_text(x, combined);
    return x.as<expr::BinaryOp>() != nullptr ? "(" + text + ")" : text;
  };
  if (const auto* l = e.as<expr::Literal>()) return sql_literal_text(l->value);
  if (e.as<expr::Parameter>() != nullptr) return "?";
  if (const auto* slot = e.as<expr::InputRef>()) return combined[slot->index].name;
  if (const auto* b = e.as<expr::BinaryOp>()) {
    return operand(*b->left) + " " + std::string(binary_operator_symbol(b->op)) + " " + operand(*b->right);
  }
  if (const auto* u = e.as<expr::UnaryOp>()) return "-" + operand(*u->expr);
  if (const auto* c = e.as<expr::Cast>()) {
    return "CAST(" + left_key_text(*c->expr, combined) + " AS " + c->data_type.display() + ")";
  }
  std::string out = "coalesce(";
  for (const Expr& a : e.as<expr::Coalesce>()->args) {
    if (out.back() != '(') out += ", ";
    out += left_key_text(a, combined);
  }
  return out + ")";
}

// The distinct INTEGER values `value(i)` gives for i < n, ascending; NULLs
// left out; none at a value of another kind.
template <class ValueAt>
Result<std::optional<std::vector<int64_t>>, SqlError> integer_probe_keys(size_t n, const ValueAt& value,
                                                                        CancelPoll& poll) {
  std::vector<int64_t> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (poll.tick()) return fail(SqlError::interrupted());
    const Value& v = value(i);
    if (v.is_null()) continue;
    if (!v.is(ValueKind::Integer)) return std::optional<std::vector<int64_t>>();
    keys.push_back(v.as_integer());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return std::optional<std::vector<int64_t>>(std::move(keys));
}

}  // namespace

std::optional<JoinProbe> plan_join_probe(const TableSchema& inner, JoinType type, const JoinKeyPlan& keys) {
  if (type != JoinType::Inner && type != JoinType::Left) return std::nullopt;
  std::optional<JoinProbe> best;
  for (const JoinKey& k : keys.keys) {
    std::optional<JoinProbe> road = probe_road(inner, k.right);
    if (!road) continue;
    road->left_at = k.left;
    // The roads in order of preference: a point read, a key stretch, an index.
    if (!best || road->road < best->road) best = std::move(road);
  }
  return best;
}

std::optional<ComputedJoinProbe> plan_computed_join_probe(const TableSchema& inner, JoinType type,
                                                          const JoinKeyPlan& keys) {
  if (type != JoinType::Inner && type != JoinType::Left) return std::nullopt;
  std::optional<ComputedJoinProbe> best;
  for (size_t i = 0; i < keys.computed.size(); ++i) {
    std::optional<JoinProbe> road = probe_road(inner, keys.computed[i].right);
    if (road && (!best || road->road < best->probe.road)) best = ComputedJoinProbe{std::move(*road), i};
  }
  return best;
}

std::string join_probe_phrase(const JoinProbe& probe, const TableSchema& inner, std::span<const ColumnDef> combined) {
  return probe_phrase(probe, inner, combined[probe.left_at].name);
}

std::string computed_join_probe_phrase(const ComputedJoinProbe& probe, const JoinKeyPlan& keys,
                                       const TableSchema& inner, std::span<const ColumnDef> combined) {
  return probe_phrase(probe.probe, inner, left_key_text(*keys.computed[probe.key].left, combined));
}

Result<std::optional<std::vector<int64_t>>, SqlError> left_probe_keys(std::span<const Row> left, size_t at,
                                                                     CancelPoll& poll) {
  return integer_probe_keys(left.size(), [&](size_t i) -> const Value& { return left[i][at]; }, poll);
}

Result<std::optional<std::vector<int64_t>>, SqlError> computed_probe_keys(std::span<const Value> values,
                                                                         size_t key_count, size_t key,
                                                                         CancelPoll& poll) {
  return integer_probe_keys(
      values.size() / key_count, [&](size_t i) -> const Value& { return values[i * key_count + key]; }, poll);
}

namespace {

template <class Txn>
Result<std::vector<Row>, SqlError> read_probed(Txn& snapshot, const TableSchema& inner, const SelectStmt& read,
                                               const JoinProbe& probe, std::span<const int64_t> keys,
                                               const CancelFlag* cancel, const Expr* own, const RowTemplate* whole) {
  if (probe.road == JoinProbe::Road::PrimaryKey) {
    return read_rows_by_integer_keys(snapshot, inner, read, keys, cancel, whole);
  }
  if (probe.road == JoinProbe::Road::KeyPrefix) {
    return read_rows_by_integer_key_prefixes(snapshot, inner, read, keys, cancel, whole);
  }
  // The index road: every key's entries gathered before their rows are
  // read in key order (one read per key cost more than the rows it found),
  // as the planner reads `column IN (keys)` through the index.
  const auto index = std::find_if(inner.indexes.begin(), inner.indexes.end(),
                                  [&](const IndexDef& ix) { return ix.name == probe.index_name; });
  if (index == inner.indexes.end()) return fail(SqlError::index_not_found(probe.index_name));
  std::vector<RangeBound> row_key_bounds;
  if (own != nullptr && inner.primary_key.size() == 1) {
    row_key_bounds = key_column_bounds(inner, inner.primary_key[0], split_conjuncts(*own));
  }
  return read_rows_by_integer_index_keys(snapshot, inner, read_with_key(inner, read), *index, keys, cancel,
                                         std::move(row_key_bounds), whole);
}

}  // namespace

Result<std::vector<Row>, SqlError> read_probed_rows(txn::ReadTxn& snapshot, const TableSchema& inner,
                                                    const SelectStmt& read, const JoinProbe& probe,
                                                    std::span<const int64_t> keys, const CancelFlag* cancel,
                                                    const Expr* own, const RowTemplate* whole) {
  return read_probed(snapshot, inner, read, probe, keys, cancel, own, whole);
}

Result<std::vector<Row>, SqlError> read_probed_rows(txn::WriteTxn& txn, const TableSchema& inner,
                                                    const SelectStmt& read, const JoinProbe& probe,
                                                    std::span<const int64_t> keys, const CancelFlag* cancel,
                                                    const Expr* own, const RowTemplate* whole) {
  return read_probed(txn, inner, read, probe, keys, cancel, own, whole);
}

}  // namespace dz::sql
