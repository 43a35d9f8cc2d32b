// Ranked full-text top-k from the inverted index alone:
//   SELECT id, ts_rank(doc, q) FROM t WHERE doc @@ q ORDER BY ts_rank(doc, q) DESC LIMIT k
// over a TSVECTOR column with a full-text index, a query that is a
// conjunction of plain lexemes and a single INTEGER primary key. The rows
// holding every lexeme are found by walking the rarest lexeme's postings with
// cursors in the others, scored from the postings' words exactly as ts_rank
// scores the row, and the best k kept in a bounded heap; no table row is
// read. Ties keep the smaller ids, listed in ascending id order.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Nothing when the statement is not of that shape (LIMIT 0, an OFFSET, OR,
// NOT, phrases, prefixes, other items or orders: the general road answers).
Result<std::optional<QueryResult>, SqlError> execute_fts_rank_topk(ScanSource& source, const SelectStmt& stmt,
                                                                   const TableSchema& table);

}  // namespace dz::sql
