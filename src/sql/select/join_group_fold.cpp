#include "sql/select/join_group_fold.hpp"

#include <numeric>

#include "sql/access/aggregate_state.hpp"
#include "sql/select/grouping.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/row_key_set.hpp"
#include "sql/sort/sort_core.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

// The combined position a column reference reads, resolved as evaluation
// resolves it; none for anything else, and for the trigger and upsert row
// names, which evaluation reads from elsewhere.
std::optional<size_t> column_position(const Expr& e, const ColumnMap& map) {
  if (const auto* c = e.as<expr::Column>()) {
    const Result<size_t, SqlError> at = map.resolve(c->name);
    return at ? std::optional<size_t>(*at) : std::nullopt;
  }
  if (const auto* q = e.as<expr::QualifiedColumn>()) {
    const std::string table = str_to_ascii_lowercase(q->table);
    if (table == "new" || table == "old" || table == "excluded") return std::nullopt;
    const Result<size_t, SqlError> at = map.resolve_qualified(q->table, q->column);
    return at ? std::optional<size_t>(*at) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<JoinGroupItem> aggregate_item(const Expr& e, const ColumnMap& map) {
  JoinGroupItem item;
  item.aggregate = true;
  if (e.as<expr::CountStar>() != nullptr) return item;
  const auto* f = e.as<expr::Function>();
  if (f == nullptr || f->args.size() != 1 || f->filter || f->distinct) return std::nullopt;
  const std::string name = str_to_ascii_uppercase(f->name);
  if (name == "COUNT") {
    item.kind = AggregateKind::Count;
  } else if (name == "SUM") {
    item.kind = AggregateKind::Sum;
  } else if (name == "AVG") {
    item.kind = AggregateKind::Avg;
  } else if (name == "MIN") {
    item.kind = AggregateKind::Min;
  } else if (name == "MAX") {
    item.kind = AggregateKind::Max;
  } else {
    return std::nullopt;
  }
  const std::optional<size_t> at = column_position(f->args[0], map);
  if (!at) return std::nullopt;
  item.position = *at;
  item.collation = expr_item_collation(f->args[0], map);
  return item;
}

struct GroupFirst {
  bool seen = false;
  size_t left = 0;
  const Row* right = nullptr;
};

}  // namespace

std::optional<JoinGroupFold> plan_join_group_fold(const SelectStmt& s, std::span<const ColumnDef> combined) {
  if (s.having || s.distinct || !s.order_by.empty() || s.where_clause || s.columns.empty()) return std::nullopt;
  if (statement_has_window_function(s) || !statement_aggregates(s)) return std::nullopt;
  const ColumnMap map = column_map_of(combined);
  JoinGroupFold fold;
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::Expr) return std::nullopt;
    const Expr& e = **item.expr;
    if (const std::optional<size_t> at = column_position(e, map)) {
      fold.items.push_back(JoinGroupItem{false, AggregateKind::CountStar, Collation::Binary, *at});
    } else if (std::optional<JoinGroupItem> call = aggregate_item(e, map)) {
      fold.items.push_back(*call);
      ++fold.aggregates;
    } else {
      return std::nullopt;
    }
    fold.names.push_back(select_item_name(item));
  }
  auto keys = resolve_group_by_positions(s.group_by, s.columns, map);
  if (!keys) return std::nullopt;
  for (const Expr& key : *keys) {
    const std::optional<size_t> at = column_position(key, map);
    if (!at) return std::nullopt;
    fold.key_positions.push_back(*at);
    fold.key_collations.push_back(expr_item_collation(key, map));
  }
  return fold;
}

Result<std::optional<QueryResult>, SqlError> fold_join_groups(const JoinGroupFold& fold, const JoinGroupInput& in,
                                                              const SelectStmt& stmt) {
  using Out = std::optional<QueryResult>;
  const Value null_value;
  auto value_at = [&](const Row& left, const Row* right, size_t at) -> const Value& {
    if (at < in.left_width) return left[at];
    return right != nullptr ? (*right)[at - in.left_width] : null_value;
  };
  std::vector<const JoinGroupItem*> calls;
  for (const JoinGroupItem& item : fold.items) {
    if (item.aggregate) calls.push_back(&item);
  }
  std::vector<AggregateState> states;
  std::vector<GroupFirst> firsts;
  std::vector<Row> keys;
  absl::flat_hash_map<Row, uint32_t, RowKeyHash, RowKeyEqual> index;
  auto open_group = [&]() {
    for (const JoinGroupItem* c : calls) states.emplace_back(c->kind, c->collation);
    firsts.emplace_back();
    return static_cast<uint32_t>(firsts.size() - 1);
  };
  const bool grouped = !fold.key_positions.empty();
  if (!grouped) open_group();
  // When every key is an inner column, an inner row always lands in the
  // same group: its group is found once.
  bool inner_keys = grouped;
  for (size_t at : fold.key_positions) inner_keys = inner_keys && at >= in.left_width;
  std::vector<int64_t> inner_group(inner_keys ? in.inner.size() : 0, -1);
  Row key;
  auto group_of = [&](const Row& left, const Row* right) -> uint32_t {
    if (!grouped) return 0;
    key.clear();
    for (size_t k = 0; k < fold.key_positions.size(); ++k) {
      key.push_back(normalize_key_value(fold.key_collations[k], value_at(left, right, fold.key_positions[k])));
    }
    if (auto found = index.find(std::span<const Value>(key)); found != index.end()) return found->second;
    const uint32_t g = open_group();
    index.emplace(key, g);
    keys.push_back(key);
    return g;
  };
  // False when a value does not fold.
  auto fold_pair = [&](uint32_t g, size_t left_index, const Row* right) -> bool {
    const Row& left = in.left[left_index];
    GroupFirst& first = firsts[g];
    if (!first.seen) first = GroupFirst{true, left_index, right};
    AggregateState* state = &states[static_cast<size_t>(g) * calls.size()];
    for (size_t c = 0; c < calls.size(); ++c) {
      if (calls[c]->kind == AggregateKind::CountStar) {
        state[c].add_null();
      } else if (!state[c].add_value(value_at(left, right, calls[c]->position))) {
        return false;
      }
    }
    return true;
  };

  CancelPoll poll(in.cancel);
  for (size_t i = 0; i < in.left.size(); ++i) {
    if (poll.tick()) return fail(SqlError::interrupted());
    const Row& left = in.left[i];
    const Value& k = left[in.left_at];
    const std::vector<uint32_t>* hits = nullptr;
    if (k.is(ValueKind::Integer)) {
      if (auto it = in.map.find(k.as_integer()); it != in.map.end() && !it->second.empty()) hits = &it->second;
    }
    if (hits == nullptr) {
      if (in.keep_left && !fold_pair(group_of(left, nullptr), i, nullptr)) return Out();
      continue;
    }
    for (const uint32_t r : *hits) {
      const Row* right = &in.inner[r];
      uint32_t g;
      if (inner_keys) {
        if (inner_group[r] < 0) inner_group[r] = group_of(left, right);
        g = static_cast<uint32_t>(inner_group[r]);
      } else {
        g = group_of(left, right);
      }
      if (!fold_pair(g, i, right)) return Out();
    }
  }
  if (poll.check_now()) return fail(SqlError::interrupted());

  // Groups in ascending key order, as the pipeline lists them.
  std::vector<uint64_t> order(firsts.size());
  std::iota(order.begin(), order.end(), uint64_t{0});
  if (grouped) {
    DZ_CHECK(sort_indices_cancellable(std::span<uint64_t>(order), in.cancel, [&](uint64_t a, uint64_t b) {
      return compare_value_lists(keys[a], keys[b]);
    }));
  }
  std::vector<Row> rows;
  rows.reserve(order.size());
  for (const uint64_t g : order) {
    if (poll.tick()) return fail(SqlError::interrupted());
    const GroupFirst& first = firsts[g];
    Row row;
    row.reserve(fold.items.size());
    size_t c = 0;
    for (const JoinGroupItem& item : fold.items) {
      if (item.aggregate) {
        row.push_back(DZ_TRY(states[g * calls.size() + c].finish()));
        ++c;
      } else if (first.seen) {
        row.push_back(value_at(in.left[first.left], first.right, item.position));
      } else {
        row.push_back(Value::null());
      }
    }
    rows.push_back(std::move(row));
  }
  DZ_CHECK(offset_then_limit(rows, stmt.limit, stmt.offset, in.cancel));
  return Out(QueryResult{fold.names, std::move(rows)});
}

}  // namespace dz::sql
