// COUNT(*) under a WHERE an inverted index (GIN, full-text) answers: the
// rows its keys reach are counted where they are read, none of them built
// into a result row; a full-text conjunction of plain lexemes or a pure
// phrase is counted from the postings without reading a row. EXPLAIN shows
// the inverted path it reads.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

// One row of COUNT(*) values (every item a COUNT(*)), cut by OFFSET and
// LIMIT; nothing when the statement is not of that shape or its WHERE is
// not read through an inverted index.
Result<std::optional<QueryResult>, SqlError> execute_inverted_index_count(txn::ReadTxn& txn, const SelectStmt& stmt,
                                                                          const TableSchema& table);

}  // namespace dz::sql
