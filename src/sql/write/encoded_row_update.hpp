// UPDATE straight on the encoded rows of a plain table (no index entry the
// statement can change, no foreign key either way, no CHECK, no UPDATE
// trigger, no RETURNING, no key column assigned): each target row's stored
// bytes are read, only the columns the SET and generation expressions need
// are decoded, the changed cells are patched, and the rows are written back
// in one batch, or changed where they lie for an exact key range over
// fixed-width columns. Declines (before anything is written) whatever it
// cannot do, and the general path takes the statement.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/schema.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/encoded_row_plan.hpp"
#include "sql/write/write_context.hpp"
#include "txn/write_ops.hpp"

namespace dz::sql {

// Whether the encoded-row paths may be taken. On by default; tests turn
// them off to compare them with the general path.
void set_encoded_row_paths(bool enabled);
bool encoded_row_paths();

// The statement's result, or none when it declined.
Result<std::optional<ExecutionResult>, SqlError> write_row(const WriteContext& ctx, const UpdateStmt& stmt,
                                                           const TableSchema& table);

// Whether the statement and its table are of the kind the encoded-row paths
// take, the switch above aside (the SET list's plan may still decline).
bool encoded_row_update_fits(const Schema& schema, const UpdateStmt& stmt, const TableSchema& table);

// Updates the candidate rows `pairs` (key and stored bytes, consumed) by the
// plan and answers how many were written: rows are widened to the table's
// layout, kept when `where` (null: every row) holds unless `exact` says the
// candidates match it already, changed cell by cell and written in one
// batch. Notes the table written first.
Result<uint64_t, SqlError> update_encoded_rows(const WriteContext& ctx, const TableSchema& table,
                                               const EncodedRowPlan& plan, const PreparedIndex& full,
                                               const Expr* where, bool exact, txn::KvPairVec& pairs);

// `update_encoded_rows` for the one candidate of a key-form UPDATE, the row
// stored under `key` (no such row: nothing written). The row is read once
// and patched in its own bytes, and written back by replacing the value
// under its key through the path the read took to its leaf (one descent of
// the tree), which stores the same pages and bytes as a batch of that one
// existing key.
Result<uint64_t, SqlError> update_encoded_row(const WriteContext& ctx, const TableSchema& table,
                                              const EncodedRowPlan& plan, const PreparedIndex& full,
                                              const Expr* where, bool exact, std::span<const uint8_t> key);

}  // namespace dz::sql
