// The fused operators that answer a whole single-table SELECT from one walk
// over the table's leaves: COUNT(*) from the catalog, the streaming
// aggregate and GROUP BY, the top-k scan and the DISTINCT column scan. Each
// reads stored entries in place and decodes only what it needs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/result.hpp"
#include "sql/access/aggregate_state.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"

namespace dz::sql {

// Every live entry of a tree from `start` (empty: the first) in key order;
// the visitor answers continue (true) or stop. Cancellation is tested at
// every cell, the read budget charged, visited cells counted.
using EntryStep = std::function<Result<bool, SqlError>(std::span<const uint8_t> key, std::span<const uint8_t> value)>;
Result<void, SqlError> for_each_table_entry(ScanSource& source, std::string_view tree,
                                            std::span<const uint8_t> start, const EntryStep& step);
// The same from the last entry back to the first.
Result<void, SqlError> for_each_table_entry_backward(ScanSource& source, std::string_view tree, const EntryStep& step);

// One row holding the table's entry count, named by the item's alias or
// "COUNT(*)"; OFFSET then LIMIT may remove it. Declines (none) when the
// statement is not of the shape after all.
Result<std::optional<QueryResult>, SqlError> execute_count_star(ScanSource& source, const SelectStmt& select,
                                                                const TableSchema& table);
// One row of aggregates; OFFSET then LIMIT may remove it. Both walk only
// the stretch of the tree that the WHERE's primary-key path reaches.
Result<QueryResult, SqlError> execute_stream_aggregate(ScanSource& source, const FusedAggregate& plan,
                                                       const SelectStmt& select, const TableSchema& table);
Result<QueryResult, SqlError> execute_stream_group_by(ScanSource& source, const FusedGroupBy& plan,
                                                      const SelectStmt& select, const TableSchema& table);
// The top-k scan (fused_topk.cpp).
Result<QueryResult, SqlError> execute_topk_scan(ScanSource& source, const FusedTopKScan& plan,
                                                const TableSchema& table, const SelectStmt& select);
// One row of MIN and MAX values read from the ends of the tree (fused_key_end.cpp);
// OFFSET then LIMIT may remove it. None when an entry's value is of another
// kind than the column's: the streaming aggregate answers then.
Result<std::optional<QueryResult>, SqlError> execute_key_end(ScanSource& source, const FusedKeyEnd& plan,
                                                             const SelectStmt& select, const TableSchema& table);
// SELECT DISTINCT of plain columns (LIMIT and OFFSET allowed); none when
// the statement has another shape.
Result<std::optional<QueryResult>, SqlError> execute_simple_scan_select(ScanSource& source, const SelectStmt& select,
                                                                        const TableSchema& table);

// The pieces of the streaming aggregate that a sharded scan reuses: fresh
// states for the plan's calls, one stored entry folded into them (no WHERE:
// a sharded plan never has one), and the one output row of the final
// states cut by the statement's OFFSET and LIMIT.
std::vector<AggregateState> init_aggregate_states(const std::vector<FusedAggregateCall>& calls);
Result<void, SqlError> accumulate_encoded_row(const FusedAggregate& plan, std::span<const uint8_t> key,
                                              std::span<const uint8_t> value, std::vector<AggregateState>& states);
Result<QueryResult, SqlError> finish_aggregate_row(const FusedAggregate& plan,
                                                   const std::vector<AggregateState>& states, const SelectStmt& select);

// The pieces of the streaming GROUP BY that a sharded scan reuses: the
// groups' states so far, one stored entry tested against the plan's filter
// and folded into its group, one shard's groups merged into the groups of
// the shards before it, and the output rows of the final groups.
struct GroupStates {
  absl::flat_hash_map<int64_t, std::vector<AggregateState>> groups;
  std::optional<std::vector<AggregateState>> null_group;
};
Result<void, SqlError> fold_group_entry(const FusedGroupBy& plan, std::span<const uint8_t> key,
                                        std::span<const uint8_t> value, GroupStates& into);
Result<void, SqlError> merge_group_states(GroupStates& into, GroupStates&& later);
Result<QueryResult, SqlError> finish_group_rows(const FusedGroupBy& plan, const GroupStates& states,
                                                const CancelFlag* cancel);

// Runs the fused operator of a plan; none for the plans the general
// pipeline answers (None, KeyOrderLimit) and for the vector top-k, whose
// operator lives with the vector search.
Result<std::optional<QueryResult>, SqlError> execute_fused_plan(ScanSource& source, const FusedPlan& plan,
                                                                const SelectStmt& select, const TableSchema& table);

}  // namespace dz::sql
