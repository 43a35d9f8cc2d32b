// The middle of every row UPDATE and DELETE change: the NEW row's
// constraints, then the write of the row and its index entries. A moved row
// and the entries of unique indexes are written insert-if-absent, so a key
// that is taken is found before anything of the row that holds it is
// touched: the statement fails with that row and its entries as they were.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/mutation_types.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

inline constexpr size_t kMaxRowKeyBytes = 2048;

// The key values of a row stored under `stored_key`: its primary-key values,
// or the hidden row key of a keyless table.
Result<std::vector<Value>, SqlError> row_key_values(const TableSchema& table, std::span<const Value> row,
                                                    std::span<const uint8_t> stored_key);

// The key a row would be stored under (a keyless table keeps its own).
std::vector<uint8_t> new_row_key(const TableSchema& table, std::span<const Value> row,
                                 std::span<const uint8_t> stored_key);

// NOT NULL and CHECK over the NEW row (column by column, then the table's
// CHECKs), then the table's own foreign keys that the change may break: all
// when the primary key changed, else those whose columns changed or are
// named in `set_columns`.
Result<void, SqlError> check_new_row(txn::WriteTxn& txn, const Schema& schema, const TableSchema& table,
                                     const RowChange& change, std::span<const std::string> set_columns,
                                     const EvalSession& session);

// Writes the deletion (no NEW row) or the update of one row with its index
// entries.
Result<void, SqlError> apply_row_change(txn::WriteTxn& txn, const TableSchema& table, const RowChange& change,
                                        const EvalSession& session);

// A unique index value taken by another row: "duplicate primary key" for the
// equality index of a collated primary key, else the index's own error.
SqlError unique_violation_error(const TableSchema& table, const IndexDef& index);

}  // namespace dz::sql
