// INSERT INTO t SELECT * FROM s between two plain tables of the same shape:
// the stored entries of s are copied to t as they are, without decoding
// them, when nothing of t needs the row's values (no index, CHECK,
// generated column, foreign key or trigger, no ON CONFLICT or RETURNING).
// A stored row with fewer cells than the layout (written before an ADD
// COLUMN) is decoded and written the general way.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/insert_scratch.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// The source table when the statement qualifies for the copy.
const TableSchema* encoded_copy_source(const WriteContext& ctx, const InsertStmt& stmt, const TableSchema& target);

// Copies every row of `source` into `target`; the number of rows copied.
Result<uint64_t, SqlError> copy_encoded_rows(const WriteContext& ctx, const TableSchema& source,
                                             const TableSchema& target, InsertScratch& scratch);

// Test switch: when set, every INSERT ... SELECT takes the general way.
void set_encoded_copy_disabled(bool disabled);

}  // namespace dz::sql
