// The sharded STREAM AGGREGATE: a table of at least 256 leaf pages is cut
// into chunks of 32 leaves, each chunk folded into its own states as one
// task of the data-parallel pool over the shared read snapshot, and the
// chunk states merged in chunk order, so the result is the sequential
// scan's whatever the thread count.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "base/thread_pool.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

inline constexpr size_t kShardMinLeafPages = 256;
inline constexpr size_t kShardChunkPages = 32;

// The leaf page ids of a tree in key order, read from its branch pages
// (only one leaf is fetched, to learn where the leaves begin).
Result<std::vector<storage::PageId>, SqlError> collect_leaf_page_ids(txn::ReadTxn& txn, std::string_view tree);

// Nothing when the plan cannot be sharded (not mergeable, a WHERE), the pool
// has one thread, or the table has fewer than 256 leaf pages.
Result<std::optional<QueryResult>, SqlError> execute_sharded_aggregate(txn::ReadTxn& txn, const FusedAggregate& plan,
                                                                       const SelectStmt& stmt,
                                                                       const TableSchema& table, ThreadPool& pool);

}  // namespace dz::sql
