// Row-by-row work of ALTER TABLE over the rows a table already holds: full
// rows under a definition, and the parent lookup of a foreign key.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "sql/ddl/ddl_scope.hpp"

namespace dz::sql::ddl {

// Visits every stored entry of `table` with its full row (one value per
// column of `table`, DEFAULTs for cells an old row lacks, VIRTUAL columns
// computed).
using FullRowVisitor = std::function<Result<void, SqlError>(ByteSpan key, std::vector<Value>& row)>;
Result<void, SqlError> for_each_full_row(DdlScope& scope, const TableSchema& table, const FullRowVisitor& visit);

// The stored cells of a full row under the table's layout.
Result<std::vector<uint8_t>, SqlError> encode_full_row(const TableSchema& table, std::span<const Value> row);

// Whether `parent` holds a row whose referenced columns equal `values`
// (no NULL among them), through its key or its backing unique index.
Result<bool, SqlError> parent_has_key(DdlScope& scope, const TableSchema& parent, const ForeignKeyConstraint& fk,
                                      std::span<const Value> values);

}  // namespace dz::sql::ddl
