#include "sql/select/join_group_fold.hpp"

#include "sql/access/aggregate_state.hpp"
#include "sql/select/aggregate_values.hpp"
#include "sql/select/expr_properties.hpp"
#include "sql/select/grouping.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/row_key_set.hpp"

namespace dz::sql {

namespace {

std::optional<JoinGroupItem> aggregate_item(const Expr& e, const ColumnMap& map) {
  const std::optional<PlainAggregateCall> call = plain_aggregate_call(e, map);
  if (!call) return std::nullopt;
  JoinGroupItem item;
  item.aggregate = true;
  if (call->arg == nullptr) return item;
  item.kind = call->kind;
  const std::optional<size_t> at = evaluated_column_position(*call->arg, map);
  if (!at) return std::nullopt;
  item.position = *at;
  item.collation = call->collation;
  return item;
}

}  // namespace

std::optional<JoinGroupFold> plan_join_group_fold(const SelectStmt& s, std::span<const ColumnDef> combined) {
  if (s.having || s.distinct || !s.order_by.empty() || s.where_clause || s.columns.empty()) return std::nullopt;
  if (statement_has_window_function(s) || !statement_aggregates(s)) return std::nullopt;
  const ColumnMap map = column_map_of(combined);
  JoinGroupFold fold;
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::Expr) return std::nullopt;
    const Expr& e = **item.expr;
    if (const std::optional<size_t> at = evaluated_column_position(e, map)) {
      fold.items.push_back(JoinGroupItem{false, AggregateKind::CountStar, Collation::Binary, *at});
    } else if (std::optional<JoinGroupItem> call = aggregate_item(e, map)) {
      fold.items.push_back(*call);
    } else {
      return std::nullopt;
    }
    fold.names.push_back(select_item_name(item));
  }
  auto keys = resolve_group_by_positions(s.group_by, s.columns, map);
  if (!keys) return std::nullopt;
  for (const Expr& key : *keys) {
    const std::optional<size_t> at = evaluated_column_position(key, map);
    if (!at) return std::nullopt;
    fold.key_positions.push_back(*at);
    fold.key_collations.push_back(expr_item_collation(key, map));
  }
  return fold;
}

bool fold_reads_left_only(const JoinGroupFold& fold, size_t left_width) {
  for (size_t at : fold.key_positions) {
    if (at >= left_width) return false;
  }
  for (const JoinGroupItem& item : fold.items) {
    if (!(item.aggregate && item.kind == AggregateKind::CountStar) && item.position >= left_width) return false;
  }
  return true;
}

JoinGroupFolder::JoinGroupFolder(const JoinGroupFold& fold, std::span<const Row> inner, const IntegerKeyRows& map,
                                 size_t left_at, size_t left_width, bool keep_left)
    : JoinGroupFolder(fold, inner, &map, left_at, left_width, keep_left) {}

JoinGroupFolder::JoinGroupFolder(const JoinGroupFold& fold, size_t left_width, bool keep_left)
    : JoinGroupFolder(fold, {}, nullptr, 0, left_width, keep_left) {}

JoinGroupFolder::JoinGroupFolder(const JoinGroupFold& fold, std::span<const Row> inner, const IntegerKeyRows* map,
                                 size_t left_at, size_t left_width, bool keep_left)
    : fold_(fold),
      inner_(inner),
      map_(map),
      left_at_(left_at),
      left_width_(left_width),
      keep_left_(keep_left),
      inner_keys_(!fold.key_positions.empty()) {
  for (const JoinGroupItem& item : fold.items) (item.aggregate ? calls_ : bare_).push_back(&item);
  for (size_t at : fold.key_positions) inner_keys_ = inner_keys_ && at >= left_width;
  if (inner_keys_) inner_group_.assign(inner.size(), -1);
  // Without GROUP BY every row is in the one group, which exists even when
  // no row does (its bare columns then read NULL).
  if (fold.key_positions.empty()) {
    for (const JoinGroupItem* c : calls_) states_.emplace_back(c->kind, c->collation);
    firsts_.resize(bare_.size());
    keys_.emplace_back();
  }
}

uint32_t JoinGroupFolder::open_group(std::span<const Value> left, const Row* right) {
  for (const JoinGroupItem* c : calls_) states_.emplace_back(c->kind, c->collation);
  for (const JoinGroupItem* b : bare_) firsts_.push_back(value_at(left, right, b->position));
  index_.emplace(key_, static_cast<uint32_t>(keys_.size()));
  keys_.push_back(key_);
  return static_cast<uint32_t>(keys_.size() - 1);
}

uint32_t JoinGroupFolder::group_of(std::span<const Value> left, const Row* right) {
  key_.clear();
  for (size_t k = 0; k < fold_.key_positions.size(); ++k) {
    key_.push_back(normalize_key_value(fold_.key_collations[k], value_at(left, right, fold_.key_positions[k])));
  }
  if (auto found = index_.find(std::span<const Value>(key_)); found != index_.end()) return found->second;
  return open_group(left, right);
}

bool JoinGroupFolder::fold_pair(uint32_t group, std::span<const Value> left, const Row* right) {
  if (fold_.key_positions.empty() && !seen_) {
    for (size_t b = 0; b < bare_.size(); ++b) firsts_[b] = value_at(left, right, bare_[b]->position);
  }
  seen_ = true;
  AggregateState* state = states_.data() + static_cast<size_t>(group) * calls_.size();
  for (size_t c = 0; c < calls_.size(); ++c) {
    if (calls_[c]->kind == AggregateKind::CountStar) {
      state[c].add_null();
    } else if (!state[c].add_value(value_at(left, right, calls_[c]->position))) {
      return false;
    }
  }
  return true;
}

bool JoinGroupFolder::add(std::span<const Value> left) {
  const Value& k = left[left_at_];
  const IntegerKeyRows::mapped_type* hits = nullptr;
  if (k.is(ValueKind::Integer)) {
    if (auto it = map_->find(k.as_integer()); it != map_->end() && !it->second.empty()) hits = &it->second;
  } else if (!k.is_null()) {
    return false;
  }
  const bool grouped = !fold_.key_positions.empty();
  if (hits == nullptr) return !keep_left_ || fold_pair(grouped ? group_of(left, nullptr) : 0, left, nullptr);
  for (const uint32_t r : *hits) {
    const Row* right = &inner_[r];
    uint32_t g = 0;
    if (inner_keys_) {
      if (inner_group_[r] < 0) inner_group_[r] = group_of(left, right);
      g = static_cast<uint32_t>(inner_group_[r]);
    } else if (grouped) {
      g = group_of(left, right);
    }
    if (!fold_pair(g, left, right)) return false;
  }
  return true;
}

bool JoinGroupFolder::add_matches(std::span<const Value> left, uint64_t matches) {
  if (matches == 0) {
    if (!keep_left_) return true;
    matches = 1;  // the row of NULLs it joins
  }
  const uint32_t g = fold_.key_positions.empty() ? 0 : group_of(left, nullptr);
  for (uint64_t i = 0; i < matches; ++i) {
    if (!fold_pair(g, left, nullptr)) return false;
  }
  return true;
}

Result<QueryResult, SqlError> JoinGroupFolder::finish(const SelectStmt& stmt, const CancelFlag* cancel) {
  // Groups in ascending key order, as the pipeline lists them.
  std::vector<bool> aggregate_items;
  for (const JoinGroupItem& item : fold_.items) aggregate_items.push_back(item.aggregate);
  return folded_groups_result(aggregate_items, !fold_.key_positions.empty(), keys_, states_, firsts_, fold_.names, stmt,
                              cancel);
}

Result<std::optional<QueryResult>, SqlError> fold_join_groups(JoinGroupFolder& folder, std::span<const Row> left,
                                                              const SelectStmt& stmt, const CancelFlag* cancel) {
  CancelPoll poll(cancel);
  for (const Row& row : left) {
    if (poll.tick()) return fail(SqlError::interrupted());
    if (!folder.add(row)) return std::optional<QueryResult>();
  }
  if (poll.check_now()) return fail(SqlError::interrupted());
  return std::optional<QueryResult>(DZ_TRY(folder.finish(stmt, cancel)));
}

}  // namespace dz::sql
