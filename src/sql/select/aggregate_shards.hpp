// The sharded streaming aggregate and GROUP BY: a table of at least 256 leaf
// pages is cut into runs of 64 leaves in key order, each run folded into its
// own states as one task of the data-parallel pool over the shared read
// snapshot, reading its leaves ahead itself in groups whose tags are
// computed in vector lanes (`txn::RangedReadAhead`), and the run states
// merged in key order, so the result is the sequential scan's whatever the
// thread count. Only states whose merge is exact are sharded (counts, sums
// of integers, MIN and MAX of kinds with a total order); a WHERE only when
// a pushed-down byte filter answers it whole and the walk would cover the
// whole tree.
//
// The runs charge the read budget and count visited cells and rejected
// entries on their own; when every run succeeded and the budget left covers
// their total, the totals are charged and counted once, which is what the
// sequential walk would have left. Otherwise (an error in any run, a budget
// too small) nothing is charged and the road declines: the sequential walk
// then meets the first error in key order and reports it, with the charges
// it makes on the way.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "base/thread_pool.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/access/leaf_runs.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

// Nothing when the plan cannot be sharded (a state that does not merge
// exactly, a WHERE no byte filter answers or that bounds the primary key),
// the pool has one thread, the table has fewer than 256 leaf pages, or a
// run failed or overran the read budget.
Result<std::optional<QueryResult>, SqlError> execute_sharded_aggregate(txn::ReadTxn& txn, const FusedAggregate& plan,
                                                                       const SelectStmt& stmt,
                                                                       const TableSchema& table, ThreadPool& pool);
Result<std::optional<QueryResult>, SqlError> execute_sharded_group_by(txn::ReadTxn& txn, const FusedGroupBy& plan,
                                                                      const SelectStmt& stmt,
                                                                      const TableSchema& table, ThreadPool& pool);

}  // namespace dz::sql
