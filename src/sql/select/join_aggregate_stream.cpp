#include "sql/select/join_aggregate_stream.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "sql/access/aggregate_state.hpp"
#include "sql/select/aggregate_values.hpp"
#include "sql/exec/memory_budget.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/select/grouping.hpp"
#include "sql/select/join_pair_walk.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/row_key_set.hpp"

namespace dz::sql {

namespace {

// One SELECT item: an aggregate call over `expr` (none for COUNT(*)), or a
// bare column read from its group's first row.
struct FoldItem {
  bool aggregate = false;
  AggregateKind kind = AggregateKind::CountStar;
  Collation collation = Collation::Binary;  // MIN and MAX
  const Expr* expr = nullptr;
};

struct FoldPlan {
  std::vector<FoldItem> items;
  std::vector<Expr> keys;  // GROUP BY, positions and aliases resolved
  std::vector<Collation> key_collations;
  std::vector<std::string> names;
};

bool is_column_reference(const Expr& e) { return e.as<expr::Column>() != nullptr || e.as<expr::QualifiedColumn>() != nullptr; }

std::optional<FoldItem> aggregate_item(const Expr& e, const ColumnMap& map) {
  const std::optional<PlainAggregateCall> call = plain_aggregate_call(e, map);
  if (!call) return std::nullopt;
  FoldItem item;
  item.aggregate = true;
  if (call->arg == nullptr) return item;
  item.kind = call->kind;
  if (expr_contains_aggregate(*call->arg, false)) return std::nullopt;
  item.expr = call->arg;
  item.collation = call->collation;
  return item;
}

// What can be told without resolving a name.
bool fold_shape(const SelectStmt& s) {
  if (s.having || s.distinct || !s.order_by.empty() || s.columns.empty()) return false;
  return statement_aggregates(s) && !statement_has_window_function(s) && !select_contains_subquery(s);
}

std::optional<FoldPlan> plan_fold(const SelectStmt& s, const ColumnMap& map) {
  FoldPlan plan;
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::Expr) return std::nullopt;
    const Expr& e = **item.expr;
    if (is_column_reference(e)) {
      plan.items.push_back(FoldItem{false, AggregateKind::CountStar, Collation::Binary, &e});
    } else if (std::optional<FoldItem> call = aggregate_item(e, map)) {
      plan.items.push_back(*call);
    } else {
      return std::nullopt;
    }
    plan.names.push_back(select_item_name(item));
  }
  auto keys = resolve_group_by_positions(s.group_by, s.columns, map);
  if (!keys) return std::nullopt;
  for (const Expr& key : *keys) {
    if (expr_contains_aggregate(key, false)) return std::nullopt;
    plan.key_collations.push_back(expr_item_collation(key, map));
  }
  plan.keys = std::move(*keys);
  return plan;
}

// Folds each pair that passes the WHERE into its group. A WHERE error ends
// the statement; a key or argument that does not evaluate or fold stops the
// walk with `declined` set.
class FoldSink final : public JoinPairSink {
 public:
  FoldSink(const FoldPlan& plan, const Expr* where, const ColumnMap& map, size_t left_width, size_t right_width,
           const CancelFlag* cancel)
      : plan_(plan), where_(where), left_width_(left_width), row_(left_width + right_width), poll_(cancel) {
    session_.columns = &map;
    session_.cancel = cancel;
    for (const FoldItem& item : plan.items) (item.aggregate ? calls_ : bare_).push_back(&item);
    // Without GROUP BY the one group exists even when no pair does (its
    // bare columns then read NULL).
    if (plan.keys.empty()) {
      for (const FoldItem* c : calls_) states_.emplace_back(c->kind, c->collation);
      firsts_.resize(bare_.size());
      keys_.emplace_back();
    }
  }

  const EvalSession& session() const { return session_; }
  bool declined() const { return declined_; }

  Result<bool, SqlError> take(const Row& left, const Row* right) override {
    if (poll_.tick()) return fail(SqlError::interrupted());
    if (&left != last_left_) {
      std::copy(left.begin(), left.end(), row_.begin());
      last_left_ = &left;
    }
    if (right != nullptr) {
      std::copy(right->begin(), right->end(), row_.begin() + static_cast<std::ptrdiff_t>(left_width_));
    } else {
      std::fill(row_.begin() + static_cast<std::ptrdiff_t>(left_width_), row_.end(), Value::null());
    }
    session_.row = row_;
    const EvalContext ctx{session_, nullptr};
    if (where_ != nullptr && !filter_passes(DZ_TRY(eval_expr_with_session(*where_, ctx)))) return true;
    const std::optional<uint32_t> group = DZ_TRY(group_of(ctx));
    if (!group) return decline();
    AggregateState* state = states_.data() + static_cast<size_t>(*group) * calls_.size();
    for (size_t c = 0; c < calls_.size(); ++c) {
      if (calls_[c]->kind == AggregateKind::CountStar) {
        state[c].add_null();
        continue;
      }
      Result<Value, SqlError> v = eval_expr_with_session(*calls_[c]->expr, ctx);
      if (!v || !state[c].add_value(*v)) return decline();
    }
    return true;
  }

  // One row per group in ascending key order, OFFSET and LIMIT applied.
  Result<QueryResult, SqlError> finish(const SelectStmt& stmt, const CancelFlag* cancel) {
    std::vector<bool> aggregate_items;
    for (const FoldItem& item : plan_.items) aggregate_items.push_back(item.aggregate);
    return folded_groups_result(aggregate_items, !plan_.keys.empty(), keys_, states_, firsts_, plan_.names, stmt,
                                cancel);
  }

 private:
  bool decline() {
    declined_ = true;
    return false;
  }

  // The pair's group, opened on its first pair; none when a key or a bare
  // column does not evaluate.
  Result<std::optional<uint32_t>, SqlError> group_of(const EvalContext& ctx) {
    if (plan_.keys.empty()) {
      if (!seen_ && !read_firsts(0, ctx)) return std::optional<uint32_t>();
      seen_ = true;
      return std::optional<uint32_t>(0);
    }
    key_.clear();
    for (size_t k = 0; k < plan_.keys.size(); ++k) {
      Result<Value, SqlError> v = eval_expr_with_session(plan_.keys[k], ctx);
      if (!v) return std::optional<uint32_t>();
      key_.push_back(normalize_key_value(plan_.key_collations[k], std::move(*v)));
    }
    if (auto found = index_.find(std::span<const Value>(key_)); found != index_.end()) {
      return std::optional<uint32_t>(found->second);
    }
    const auto g = static_cast<uint32_t>(keys_.size());
    for (const FoldItem* c : calls_) states_.emplace_back(c->kind, c->collation);
    firsts_.resize(firsts_.size() + bare_.size());
    if (!read_firsts(g, ctx)) return std::optional<uint32_t>();
    index_.emplace(key_, g);
    keys_.push_back(key_);
    // The group table is held whole: its key (twice), states and values.
    DZ_CHECK(held_.charge_bytes(2 * held_row_bytes(key_) + calls_.size() * sizeof(AggregateState) +
                                bare_.size() * sizeof(Value)));
    return std::optional<uint32_t>(g);
  }

  bool read_firsts(uint32_t group, const EvalContext& ctx) {
    for (size_t b = 0; b < bare_.size(); ++b) {
      Result<Value, SqlError> v = eval_expr_with_session(*bare_[b]->expr, ctx);
      if (!v) return false;
      firsts_[group * bare_.size() + b] = std::move(*v);
    }
    return true;
  }

  const FoldPlan& plan_;
  const Expr* where_;
  size_t left_width_;
  Row row_;
  const Row* last_left_ = nullptr;
  EvalSession session_;
  CancelPoll poll_;
  std::vector<const FoldItem*> calls_;
  std::vector<const FoldItem*> bare_;
  std::vector<AggregateState> states_;  // per group, one per call
  std::vector<Value> firsts_;           // per group, one per bare item
  std::vector<Row> keys_;
  absl::flat_hash_map<Row, uint32_t, RowKeyHash, RowKeyEqual> index_;
  Row key_;
  HeldRows held_;
  bool seen_ = false;
  bool declined_ = false;
};

}  // namespace

Result<std::optional<QueryResult>, SqlError> fold_aggregate_over_join(std::span<const Row> left,
                                                                      std::span<const Row> right,
                                                                      const JoinInput& join,
                                                                      const PipelineInput& pipeline) {
  using Out = std::optional<QueryResult>;
  if (!select_road_switches().join_aggregate_stream.load(std::memory_order_relaxed)) return Out();
  if (pipeline.subquery_apply != nullptr || pipeline.where_applied || !join_pairs_walkable(join)) return Out();
  if (pipeline.source_columns.size() != join.left_width + join.right_width) return Out();
  const SelectStmt& s = pipeline.stmt;
  if (!fold_shape(s)) return Out();
  const ColumnMap map = column_map_of(pipeline.source_columns);
  const std::optional<FoldPlan> plan = plan_fold(s, map);
  if (!plan) return Out();
  // The pipeline checks the statement's names before it meets any row.
  DZ_CHECK(check_column_references(pipeline));
  FoldSink sink(*plan, s.where_clause ? &**s.where_clause : nullptr, map, join.left_width, join.right_width,
                pipeline.cancel);
  EvalSessionScope scope(sink.session());
  if (scope.error()) return fail(*scope.error());
  DZ_CHECK(walk_joined_pairs(left, right, join, sink));
  if (sink.declined()) return Out();
  return Out(DZ_TRY(sink.finish(s, pipeline.cancel)));
}

}  // namespace dz::sql
