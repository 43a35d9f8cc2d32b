// Index scans that never visit the table: the rows an index path's entries
// give when the entries hold every column a statement reads.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

class ScanSource;

// An index path whose entries hold every column the query reads: rows are
// built from the entries alone, never visiting the table. `outputs` names
// the stored column of each slot of a built row: the table's columns in
// order (a table-wide row, uncovered columns NULL, the WHERE left to the
// caller), or the SELECT list's columns when the path enforces the whole
// WHERE and the rows are the output. Entry parts no slot takes are skipped
// undecoded.
Result<std::vector<Row>, SqlError> covering_index_scan(ScanSource& source, const TableSchema& table,
                                                       const path::IndexScan& p,
                                                       std::span<const std::pair<size_t, size_t>> covered,
                                                       std::span<const size_t> outputs);

// What receives each entry's row in a covering walk: the row is the
// walker's buffer, which the receiver may move from but must not otherwise
// change (the equality prefix's values are written into it only when it
// was taken); false ends the walk.
using TakeCoveredRow = std::function<Result<bool, SqlError>(Row& row)>;

// The walk behind `covering_index_scan`: every entry inside the path's
// range, in key order, decoded into the slots of `outputs` (a slot naming
// no column of the table stays NULL) and handed to `take` without building
// a row per entry.
Result<void, SqlError> walk_covering_entries(ScanSource& source, const TableSchema& table, const path::IndexScan& p,
                                             std::span<const std::pair<size_t, size_t>> covered,
                                             std::span<const size_t> outputs, const TakeCoveredRow& take);

// `covering_index_scan` into table-wide rows: the table's columns in order,
// the ones the entries do not hold NULL, the WHERE left to the caller.
Result<std::vector<Row>, SqlError> covering_index_table_rows(ScanSource& source, const TableSchema& table,
                                                             const path::IndexScan& p,
                                                             std::span<const std::pair<size_t, size_t>> covered);

// The index probes of a key list whose entries hold every column read
// (`probes` names an index and each prefix fixes all its columns, or the
// probes carry no row-key bounds): the entries under each prefix in turn as
// table-wide rows, like `covering_index_table_rows`. Each row comes once,
// in index order; a caller wanting the key order sorts them.
Result<std::vector<Row>, SqlError> covering_key_probe_table_rows(ScanSource& source, const TableSchema& table,
                                                                 const path::KeyProbes& probes,
                                                                 std::span<const std::pair<size_t, size_t>> covered);

}  // namespace dz::sql
