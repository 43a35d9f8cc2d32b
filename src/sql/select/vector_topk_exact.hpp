// The exact vector top-k: one pass over the table keeping the LIMIT + OFFSET
// nearest rows in a bounded heap. It answers VECTOR TOP-K and whatever the
// ANN road cannot serve (no matching index, a write transaction's view).
#pragma once

#include "base/result.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Rows whose distance is NULL (a NULL vector; a zero vector under cosine)
// go first, or last under NULLS LAST, in key order among themselves, as the
// general ORDER BY places them. Ties keep key order.
Result<QueryResult, SqlError> execute_vector_topk_exact(ScanSource& source, const TopKShape& shape,
                                                        const TableSchema& table, const SelectStmt& select);

}  // namespace dz::sql
