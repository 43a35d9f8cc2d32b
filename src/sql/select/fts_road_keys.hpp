// Primary keys straight from a full-text index: a SELECT of primary-key
// columns whose whole WHERE is one match of an FTS-indexed column against a
// conjunction of plain lexemes is answered from the postings alone (the
// rows holding every lexeme), without reading a table row.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

// Whether the table has a full-text index: the postings roads need one,
// and the other statements skip planning for them.
bool has_fts_index(const TableSchema& table);

// The ids, ascending, of the rows holding every lexeme of the scan's plain
// conjunction, for a table keyed by one INTEGER column.
Result<std::vector<int64_t>, SqlError> fts_conjunction_ids(ScanSource& source, const path::InvertedScan& scan);

// Nothing when the statement is not of that shape (phrase and other
// queries included: the general road answers them).
Result<std::optional<QueryResult>, SqlError> execute_inverted_index_scan(txn::ReadTxn& txn, const SelectStmt& stmt,
                                                                         const TableSchema& table);

}  // namespace dz::sql
