// One stored table's rows under a filter, in its primary-key order, as a
// join needs the rows it reads: the order of reading the whole table, so
// that the joined rows come in the order they would without the filter.
#pragma once

#include <vector>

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

class RowTemplate;

// `read` with the table's one primary-key column among the columns it
// reads, so that rows found through an index can be put in key order.
SelectStmt read_with_key(const TableSchema& table, const SelectStmt& read);

// The rows of `read` (its columns; its WHERE ignored) that `filter`, over
// the table's own columns, keeps, in primary-key order: through the path
// planned for the filter when that path keeps key order, or when the rows
// it finds can be put back in it (an index on a table with one INTEGER
// primary key; when its entries hold every column read and tested, the
// rows are built from them without reading the table); else every row is
// read, then filtered.
Result<std::vector<Row>, SqlError> read_filtered_in_key_order(txn::ReadTxn& txn, const TableSchema& table,
                                                              const SelectStmt& read, const Expr& filter,
                                                              const CancelFlag* cancel);
Result<std::vector<Row>, SqlError> read_filtered_in_key_order(txn::WriteTxn& txn, const TableSchema& table,
                                                              const SelectStmt& read, const Expr& filter,
                                                              const CancelFlag* cancel);
// The same read through `path`, planned for `filter` by the caller as
// `plan_access_path(table, &filter, true)`; rows that decode whole decode
// through `whole`, the table's row template kept by the caller (whole rows,
// or at least the columns `read` names or `filter` tests and the primary
// key).
Result<std::vector<Row>, SqlError> read_filtered_in_key_order(txn::ReadTxn& txn, const TableSchema& table,
                                                              const SelectStmt& read, const Expr& filter,
                                                              const AccessPath& path, const RowTemplate& whole,
                                                              const CancelFlag* cancel);

}  // namespace dz::sql
