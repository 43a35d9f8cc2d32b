#include "sql/select/fused_road.hpp"

#include "sql/access/fused_drivers.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/access/write_scan_source.hpp"
#include "sql/select/aggregate_shards.hpp"
#include "sql/select/fts_rank_topk.hpp"
#include "sql/select/fts_road_keys.hpp"
#include "sql/select/index_count.hpp"
#include "sql/select/index_entry_fold.hpp"
#include "sql/select/inverted_index_count.hpp"
#include "sql/select/plain_projection.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql {

namespace {

bool is_on(const std::atomic<bool>& s) { return s.load(std::memory_order_relaxed); }

// The pool sharded scans run on: the one a test installed, else the global one.
ThreadPool& shard_pool() {
  ThreadPool* pool = select_road_switches().shard_pool.load(std::memory_order_relaxed);
  return pool != nullptr ? *pool : ThreadPool::global();
}

// MIN/MAX from the key end, switched off, is the streaming aggregate it
// stands in for.
Result<FusedPlan, SqlError> switched(FusedPlan plan, const SelectStmt& stmt, const TableSchema& table,
                                     const CancelFlag* cancel) {
  if (std::holds_alternative<fused::KeyEndAggregate>(plan) && !is_on(select_road_switches().key_end)) {
    if (auto aggregate = DZ_TRY(plan_stream_aggregate(stmt, table, cancel))) {
      return FusedPlan(fused::StreamAggregate{std::move(*aggregate)});
    }
  }
  return plan;
}

bool road_enabled(const FusedPlan& plan) {
  const SelectRoadSwitches& on = select_road_switches();
  if (std::holds_alternative<fused::KeyEndAggregate>(plan)) return is_on(on.stream_aggregate);
  if (std::holds_alternative<fused::CountStarFromCatalog>(plan)) return is_on(on.count_star);
  if (std::holds_alternative<fused::StreamAggregate>(plan)) return is_on(on.stream_aggregate);
  if (std::holds_alternative<fused::StreamGroupBy>(plan)) return is_on(on.stream_group_by);
  if (std::holds_alternative<fused::TopKScan>(plan)) return is_on(on.topk_scan);
  return false;
}

}  // namespace

Result<std::optional<QueryResult>, SqlError> execute_fused_road(txn::ReadTxn& txn, const SelectStmt& stmt,
                                                                const TableSchema& table, const CancelFlag* cancel,
                                                                std::optional<AccessPath>* planned) {
  if (!stmt.joins.empty()) return std::optional<QueryResult>();
  ReadScanSource source(txn);
  if (is_on(select_road_switches().plain_projection)) {
    ThreadPool* pool = is_on(select_road_switches().sharded_projection) ? &shard_pool() : nullptr;
    if (auto projected = DZ_TRY(execute_plain_projection(source, stmt, table, cancel, pool))) return projected;
  }
  const FusedPlan plan =
      DZ_TRY(switched(DZ_TRY(choose_fused_strategy(stmt, table, cancel, planned)), stmt, table, cancel));
  if (!road_enabled(plan)) {
    const bool general = std::holds_alternative<fused::None>(plan) || std::holds_alternative<fused::KeyOrderLimit>(plan);
    if (general && is_on(select_road_switches().fts_rank_topk)) {
      if (auto ranked = DZ_TRY(execute_fts_rank_topk(source, stmt, table))) return ranked;
    }
    if (general && is_on(select_road_switches().fts_keys)) {
      if (auto keys = DZ_TRY(execute_inverted_index_scan(txn, stmt, table))) return keys;
    }
    if (std::holds_alternative<fused::None>(plan)) {
      if (auto counted = DZ_TRY(execute_inverted_index_count(txn, stmt, table))) return counted;
    }
    if (std::holds_alternative<fused::None>(plan) && is_on(select_road_switches().index_entry_fold)) {
      if (auto folded = DZ_TRY(execute_index_entry_fold(source, stmt, table, cancel, true))) return folded;
    }
    if (std::holds_alternative<fused::None>(plan) && is_on(select_road_switches().distinct_scan)) {
      return execute_simple_scan_select(source, stmt, table);
    }
    return std::optional<QueryResult>();
  }
  if (std::holds_alternative<fused::StreamAggregate>(plan) && is_on(select_road_switches().index_count)) {
    if (auto counted = DZ_TRY(execute_index_count(txn, stmt, table))) return counted;
  }
  if (const auto* aggregate = std::get_if<fused::StreamAggregate>(&plan);
      aggregate != nullptr && is_on(select_road_switches().sharded_aggregate)) {
    auto sharded = DZ_TRY(execute_sharded_aggregate(txn, aggregate->plan, stmt, table, shard_pool()));
    if (sharded) return sharded;
  }
  if (const auto* grouped = std::get_if<fused::StreamGroupBy>(&plan);
      grouped != nullptr && is_on(select_road_switches().sharded_aggregate)) {
    auto sharded = DZ_TRY(execute_sharded_group_by(txn, grouped->plan, stmt, table, shard_pool()));
    if (sharded) return sharded;
  }
  return execute_fused_plan(source, plan, stmt, table);
}

Result<std::optional<QueryResult>, SqlError> execute_fused_road(txn::WriteTxn& txn, const SelectStmt& stmt,
                                                                const TableSchema& table, const CancelFlag* cancel,
                                                                std::optional<AccessPath>*) {
  if (!stmt.joins.empty()) return std::optional<QueryResult>();
  WriteScanSource source(txn);
  if (is_on(select_road_switches().plain_projection)) {
    if (auto projected = DZ_TRY(execute_plain_projection(source, stmt, table, cancel, nullptr))) return projected;
  }
  const FusedPlan plan = DZ_TRY(switched(DZ_TRY(choose_fused_strategy(stmt, table, cancel)), stmt, table, cancel));
  if (road_enabled(plan)) return execute_fused_plan(source, plan, stmt, table);
  if (std::holds_alternative<fused::None>(plan) && is_on(select_road_switches().index_entry_fold)) {
    return execute_index_entry_fold(source, stmt, table, cancel, false);
  }
  return std::optional<QueryResult>();
}

}  // namespace dz::sql
