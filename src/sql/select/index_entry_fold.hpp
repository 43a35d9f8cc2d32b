// Aggregates, grouped or not, folded straight from the entries of an index
// path whose entries hold every column the statement reads: no table row is
// read and no row is kept per entry; the conjuncts of the WHERE the walk
// does not apply are tested on each entry's row before it folds. The
// SELECT list is column references, COUNT(*), COUNT, SUM, AVG, MIN or MAX
// of one column and expressions over those, grouped by column references
// (or not grouped), with a HAVING whose aggregate calls are of those kinds,
// without DISTINCT, ORDER BY or window functions. The groups, their order,
// the first row bare columns, computed items and HAVING read and each
// group's summation order are those of the general pipeline over the
// covering read's rows; where a value does not fold (a type error) the
// general road answers instead, and reports the error it meets first.
#pragma once

#include <optional>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

class ScanSource;

// `inverted_paths`: whether the access path may be an inverted-index scan
// (as the general road plans it for this kind of transaction).
Result<std::optional<QueryResult>, SqlError> execute_index_entry_fold(ScanSource& source, const SelectStmt& stmt,
                                                                      const TableSchema& table,
                                                                      const CancelFlag* cancel, bool inverted_paths);

}  // namespace dz::sql
