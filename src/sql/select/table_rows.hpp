// A stored table's candidate rows for the general road, each laid out as
// the table's columns. Until the planned access paths arrive this is a full
// scan of the table's tree, so the WHERE clause is never applied here.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

struct TableRows {
  std::vector<Row> rows;
  bool where_applied = false;
};

Result<TableRows, SqlError> execute_access_path_rows(txn::ReadTxn& txn, const TableSchema& table,
                                                     const SelectStmt& stmt, std::optional<uint64_t> limit_hint,
                                                     const CancelFlag* cancel);

}  // namespace dz::sql
