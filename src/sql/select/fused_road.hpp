// The fused single-table roads of a SELECT over one stored table: the
// projection scan of a plain SELECT list, the planner's fused plan
// (COUNT(*) from the catalog, STREAM AGGREGATE, STREAM GROUP BY, TOPK SCAN),
// aggregates folded from covering index entries or the DISTINCT column
// scan, each run straight over the stored entries.
// Nothing when no road takes the statement or its road is switched off; the
// general pipeline answers it then.
#pragma once

#include <optional>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// `planned` receives the path of the WHERE where a road that declined
// planned it (`choose_fused_strategy`), for the general road to read
// through.
Result<std::optional<QueryResult>, SqlError> execute_fused_road(txn::ReadTxn& txn, const SelectStmt& stmt,
                                                                const TableSchema& table, const CancelFlag* cancel,
                                                                std::optional<AccessPath>* planned = nullptr);

// Inside a write transaction: the projection scan and the same fused
// operators and the index entry fold over the transaction's view of the
// table, each one walk on the calling thread (no sharding, no index-key
// count or posting-list roads).
// `planned` is never filled: a write transaction plans its paths without
// the inverted ones.
Result<std::optional<QueryResult>, SqlError> execute_fused_road(txn::WriteTxn& txn, const SelectStmt& stmt,
                                                                const TableSchema& table, const CancelFlag* cancel,
                                                                std::optional<AccessPath>* planned = nullptr);

}  // namespace dz::sql
