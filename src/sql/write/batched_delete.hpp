// Deleting a statement's rows as one batch when nothing has to run between
// one row and the next: no trigger on the table and no foreign key from or
// to it. The entries of each index are removed in the index's key order,
// then the rows in the table's key order, so each tree is walked forward
// once instead of descended into per entry. The trees end holding what the
// row-by-row road leaves.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/mutation_types.hpp"
#include "sql/write/target_rows.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// Whether `request` may take `delete_rows_batched`.
bool deletes_as_batch(const ChangeRequest& request);

// The columns a top-level DELETE of `table` reads of its rows when it will
// take `delete_rows_batched`: the row key's, those its indexes' keys, key
// expressions and predicates read, the WHERE's and the RETURNING's. Nothing
// (decode every column) when the statement may go row by row (a trigger or
// a foreign key on the table), when the WHERE holds a subquery or when the
// RETURNING is more than plain column names.
TargetColumns batched_delete_columns(const WriteContext& ctx, const TableSchema& table, const Expr* where,
                                     const std::optional<std::vector<SelectColumn>>& returning);

// Removes the request's rows and their index entries; answers the RETURNING
// pairs (when collected) in the request's row order and the count. A row
// whose entry keys cannot be built fails the statement after the rows before
// it went, as the row-by-row road does.
// Requires: deletes_as_batch(*request).
Result<MutationOutcome, SqlError> delete_rows_batched(const WriteContext& ctx, std::unique_ptr<ChangeRequest> request);

}  // namespace dz::sql
