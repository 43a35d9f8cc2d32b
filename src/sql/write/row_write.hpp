// Writing one new row of a table: the row under its key, then an entry in
// every index whose predicate the row meets. The row and the entries of
// unique indexes are written insert-if-absent, so a key that is already
// present is the collision itself and the other row and its entries are
// never touched; a collision removes only what this row had written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// The stored identity of a row: the values of its key (the primary-key
// columns, or the hidden INTEGER row key of a keyless table) and their
// encoding, which is the row's key in the table's tree.
struct RowKey {
  std::vector<Value> values;
  std::vector<uint8_t> bytes;
};

// Where a new row collided: the primary key (`index` empty) or the unique
// index at that position of the table's index list; `existing` is the key of
// the row that holds the value.
struct RowCollision {
  std::optional<size_t> index;
  std::vector<uint8_t> existing;
};

// The cells of a full row (one value per column, in column order) under the
// table's layout: VIRTUAL columns and dropped slots are NULL.
Result<void, SqlError> encode_table_row(const TableSchema& table, std::span<const Value> row,
                                        std::vector<uint8_t>& out);

// The key of a full row; `hidden` is the row key of a keyless table.
RowKey make_row_key(const TableSchema& table, std::span<const Value> row, std::optional<int64_t> hidden);
// The same key written over `out`, whose room is kept from row to row.
void make_row_key_into(const TableSchema& table, std::span<const Value> row, std::optional<int64_t> hidden,
                       RowKey& out);

// Writes the row and its index entries. Nothing on success; the collision
// when a key was taken (then nothing of this row remains). `encoded` is
// scratch for the row bytes.
Result<std::optional<RowCollision>, SqlError> write_new_row(txn::WriteTxn& txn, const TableSchema& table,
                                                           std::span<const Value> row, const RowKey& key,
                                                           std::vector<uint8_t>& encoded,
                                                           const EvalSession* session);

// The key of the row that holds the new row's value in unique index `i`, or
// nothing (outside a partial index, a NULL key part, no such entry).
Result<std::optional<std::vector<uint8_t>>, SqlError> probe_unique_index(txn::WriteTxn& txn, const TableSchema& table,
                                                                        size_t i, std::span<const Value> row,
                                                                        const RowKey& key,
                                                                        const EvalSession* session);

// Replaces the row stored under `key` (same key) by `new_row`: rewrites the
// row and moves the index entries whose key changed. A unique entry taken by
// a third row is reported as the collision; the transaction then holds a
// partly changed row and the statement must fail.
Result<std::optional<RowCollision>, SqlError> rewrite_row(txn::WriteTxn& txn, const TableSchema& table,
                                                         std::span<const Value> old_row,
                                                         std::span<const Value> new_row, const RowKey& key,
                                                         std::vector<uint8_t>& encoded, const EvalSession* session);

// The decode plan of every column of a table, for `read_row`.
PreparedIndex full_row_plan(const TableSchema& table);

// Reads the full row stored under `key` (DEFAULTs of cells an old row lacks
// and VIRTUAL columns computed); nothing when no row has the key. `plan`
// is the table's full-row plan, made here when not given.
Result<std::optional<std::vector<Value>>, SqlError> read_row(txn::WriteTxn& txn, const TableSchema& table,
                                                            std::span<const uint8_t> key,
                                                            const EvalSession* session,
                                                            const PreparedIndex* plan = nullptr);

// The error a collision gives when nothing handles it.
SqlError collision_error(const TableSchema& table, const RowCollision& collision);

}  // namespace dz::sql
