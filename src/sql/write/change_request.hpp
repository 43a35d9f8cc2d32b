// Turning the target rows of an UPDATE, a DELETE or a referential action
// into the one request per table that the per-row mutation applies: the NEW
// row of every target (every SET expression sees the old row), and what the
// table has that the mutation must serve (triggers, referencing keys, its own
// keys), which decides whether rows are read again before they change.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/mutation_types.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// The NEW row: the assignments evaluated over the old row, converted to the
// column types, then the generated columns computed again.
Result<Row, SqlError> apply_assignments(const TableSchema& table, std::span<const Assignment> assignments,
                                        std::span<const Value> old_row, const EvalSession& session);

// The trigger event of a request: DELETE, or UPDATE of the SET columns.
TriggerEvent request_event(const ChangeRequest& request);

// Builds the request: a DELETE without `assignments`, else an UPDATE by
// them. Notes the table as written (dropping its ANN segment) and fires its
// BEFORE statement triggers. `rows` are consumed. `per_row`, when given,
// supplies each row's SET list in place of `assignments`.
Result<std::unique_ptr<ChangeRequest>, SqlError> build_change_request(
    const WriteContext& ctx, const TableSchema& table, const std::optional<std::vector<Assignment>>& assignments,
    bool collect_pairs, std::vector<TargetRow> rows, bool top_level, RowAssignments per_row = {},
    bool per_row_again = false);

}  // namespace dz::sql
