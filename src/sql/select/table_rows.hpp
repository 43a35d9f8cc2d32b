// A stored table's candidate rows for the general road, each laid out as
// the table's columns, read through the access path that the planner picks
// for the WHERE clause; `where_applied` tells whether the path already
// filtered them by the whole clause.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

class RowTemplate;

struct TableRows {
  std::vector<Row> rows;
  bool where_applied = false;
  bool ordered = false;  // the rows already come in the ORDER BY's order
  uint64_t passed_over = 0;  // leading rows of the OFFSET left out unread
};

class ScanSource;

// Over any transaction adapted as a scan source; `inverted_paths` lets the
// planner pick an inverted index. Over the read snapshot, and over the write
// transaction, which never walks an inverted index: its own postings are
// not kept in the posting order those scans rely on until it commits.
Result<TableRows, SqlError> execute_access_path_rows(ScanSource& source, const TableSchema& table,
                                                     const SelectStmt& stmt, std::optional<uint64_t> limit_hint,
                                                     const CancelFlag* cancel, bool inverted_paths);
Result<TableRows, SqlError> execute_access_path_rows(txn::ReadTxn& txn, const TableSchema& table,
                                                     const SelectStmt& stmt, std::optional<uint64_t> limit_hint,
                                                     const CancelFlag* cancel);
Result<TableRows, SqlError> execute_access_path_rows(txn::WriteTxn& txn, const TableSchema& table,
                                                     const SelectStmt& stmt, std::optional<uint64_t> limit_hint,
                                                     const CancelFlag* cancel);

// A statement's candidate rows through its planned path; when the path's
// key order gives the statement's order (plan_key_order_read) the tree is
// read in that order, forward or backward, and the read stops after LIMIT +
// OFFSET rows.
Result<TableRows, SqlError> read_statement_rows(txn::ReadTxn& txn, const TableSchema& table, const SelectStmt& stmt,
                                                const CancelFlag* cancel);
Result<TableRows, SqlError> read_statement_rows(txn::WriteTxn& txn, const TableSchema& table, const SelectStmt& stmt,
                                                const CancelFlag* cancel);

// Where `path` is an index scan whose entries hold every column `stmt`
// names (its SELECT list, WHERE, GROUP BY, HAVING and ORDER BY; no
// subquery): where each such column sits in the entry
// (`covering_index_columns`); nothing otherwise.
std::optional<std::vector<std::pair<size_t, size_t>>> statement_covering_columns(const TableSchema& table,
                                                                                const SelectStmt& stmt,
                                                                                const AccessPath& path);

// The same for a list of probes on one B-tree index over a table keyed by
// one INTEGER column, each probe fixing every index column or the list
// carrying no row-key bounds; nothing for any other path.
std::optional<std::vector<std::pair<size_t, size_t>>> key_list_covering_columns(const TableSchema& table,
                                                                               const SelectStmt& stmt,
                                                                               const AccessPath& path);
// The candidate rows of `stmt` through its planned path: read from the
// index path's entries alone (an index scan, or a covered key list in key
// order), never visiting the table, where
// `statement_covering_columns` finds the entries hold every column it names
// and no key-order read is planned (table-wide rows, the columns it does
// not name NULL, the WHERE left to test unless the walk applied all of it);
// otherwise as read_statement_rows, save that the rows of the OFFSET an
// index walk in key order passes over unread are left out (`passed_over`).
// Requires: the caller drops `passed_over` fewer rows for the OFFSET.
Result<TableRows, SqlError> read_table_rows(txn::ReadTxn& txn, const TableSchema& table, const SelectStmt& stmt,
                                            const CancelFlag* cancel);
// The same through `path`, the one `plan_access_path` gives the statement's
// WHERE with the inverted paths, planned already by a road that declined.
Result<TableRows, SqlError> read_table_rows(txn::ReadTxn& txn, const TableSchema& table, const SelectStmt& stmt,
                                            const CancelFlag* cancel, AccessPath path);
Result<TableRows, SqlError> read_table_rows(txn::WriteTxn& txn, const TableSchema& table, const SelectStmt& stmt,
                                            const CancelFlag* cancel);

// Each read below decodes its rows through `whole` when the caller keeps a
// template of the table (a compiled plan: whole rows, or the columns the
// statement reads and the primary key), else whole through one it builds.

// The rows of a table with one INTEGER primary-key column whose key is among
// `keys` (ascending, distinct), read by point lookups: the rows a full read
// of `stmt` (no WHERE) gives for those keys, in the same order and decoded
// the same way.
Result<std::vector<Row>, SqlError> read_rows_by_integer_keys(txn::ReadTxn& txn, const TableSchema& table,
                                                             const SelectStmt& stmt, std::span<const int64_t> keys,
                                                             const CancelFlag* cancel,
                                                             const RowTemplate* whole = nullptr);
Result<std::vector<Row>, SqlError> read_rows_by_integer_keys(txn::WriteTxn& txn, const TableSchema& table,
                                                             const SelectStmt& stmt, std::span<const int64_t> keys,
                                                             const CancelFlag* cancel,
                                                             const RowTemplate* whole = nullptr);

// The same for a table whose leading primary-key column is INTEGER and
// followed by others: the rows whose leading key is among `keys`, one
// key-prefix stretch each, in key order.
Result<std::vector<Row>, SqlError> read_rows_by_integer_key_prefixes(txn::ReadTxn& txn, const TableSchema& table,
                                                                     const SelectStmt& stmt,
                                                                     std::span<const int64_t> keys,
                                                                     const CancelFlag* cancel,
                                                                     const RowTemplate* whole = nullptr);
Result<std::vector<Row>, SqlError> read_rows_by_integer_key_prefixes(txn::WriteTxn& txn, const TableSchema& table,
                                                                     const SelectStmt& stmt,
                                                                     std::span<const int64_t> keys,
                                                                     const CancelFlag* cancel,
                                                                     const RowTemplate* whole = nullptr);

// The same for a plain B-tree index whose leading column is INTEGER
// (`plain_integer_index`): the rows whose value there is among `keys`,
// gathered from the entries under each key and read in key order.
// `row_key_bounds`, on the one primary-key column of a table whose index
// has one column, start and end each key's walk: the entries under a key
// lie in primary-key order, so no row outside them is read.
Result<std::vector<Row>, SqlError> read_rows_by_integer_index_keys(txn::ReadTxn& txn, const TableSchema& table,
                                                                   const SelectStmt& stmt, const IndexDef& index,
                                                                   std::span<const int64_t> keys,
                                                                   const CancelFlag* cancel,
                                                                   std::vector<RangeBound> row_key_bounds = {},
                                                                   const RowTemplate* whole = nullptr);
Result<std::vector<Row>, SqlError> read_rows_by_integer_index_keys(txn::WriteTxn& txn, const TableSchema& table,
                                                                   const SelectStmt& stmt, const IndexDef& index,
                                                                   std::span<const int64_t> keys,
                                                                   const CancelFlag* cancel,
                                                                   std::vector<RangeBound> row_key_bounds = {},
                                                                   const RowTemplate* whole = nullptr);
// Whether `index` has no predicate, is a B-tree of columns only and is led
// by the INTEGER column `column`.
bool plain_integer_index(const TableSchema& table, const IndexDef& index, size_t column);

// Keeps, in order, the rows for which `where` is true; `columns` names the
// rows' columns. Polls `cancel`.
Result<void, SqlError> keep_rows_passing(const Expr& where, const ColumnMap& columns, std::vector<Row>& rows,
                                         const CancelFlag* cancel);

}  // namespace dz::sql
