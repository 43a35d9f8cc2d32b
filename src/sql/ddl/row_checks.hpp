// Row-by-row work of ALTER TABLE over the rows a table already holds: full
// rows under a definition and their stored cells.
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

}  // namespace dz::sql::ddl
