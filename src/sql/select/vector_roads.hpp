// The two roads of ORDER BY <vector distance> LIMIT k over one stored table:
// an ANN index when one matches (and the snapshot reads committed roots),
// else the exact streaming top-k.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/schema/table_schema.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// None when the statement is not a vector top-k.
Result<std::optional<QueryResult>, SqlError> execute_vector_topk_roads(txn::ReadTxn& txn, const Schema& schema,
                                                                        const SelectStmt& select,
                                                                        const TableSchema& table);
// Inside a write transaction always the exact road: an ANN index holds
// committed rows only.
Result<std::optional<QueryResult>, SqlError> execute_vector_topk_roads(txn::WriteTxn& txn, const Schema& schema,
                                                                        const SelectStmt& select,
                                                                        const TableSchema& table);

}  // namespace dz::sql
