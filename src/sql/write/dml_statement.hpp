// What the UPDATE and DELETE executors share: resolving the target, the
// WHERE clause's subqueries (a clause whose subqueries read the target row
// narrows the rows its bounds select first and leaves a residual clause), the
// per-row WHERE filter, and the statement's result.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/mutation_types.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// The table an UPDATE or DELETE names (views are taken before): refused
// for materialized views and names that are no table.
Result<const TableSchema*, SqlError> resolve_dml_target(const WriteContext& ctx, std::string_view written);

// The WHERE clause after its subqueries were dealt with, and the candidate
// rows when the clause's subqueries read the target row (then the table was
// read once under the bounds of the conjuncts without a subquery, and those
// rows are all the statement may change).
struct PreparedWhere {
  std::optional<Expr> where;
  std::optional<std::vector<TargetRow>> candidates;
};
Result<PreparedWhere, SqlError> prepare_dml_where(const WriteContext& ctx, const TableSchema& table,
                                                  std::string_view written, const std::optional<Box<Expr>>& where);

// Keeps the rows for which `where` (null: every row) is neither NULL, 0 nor
// FALSE; REAL 0.0 and TEXT keep a row.
Result<std::vector<TargetRow>, SqlError> filter_targets_by_where(std::vector<TargetRow> rows, const Expr* where,
                                                                 const TableSchema& table, const EvalSession& session);

// The count, or the RETURNING rows over each pair (NEW when there is one).
Result<ExecutionResult, SqlError> finish_dml_result(MutationOutcome outcome, const TableSchema& table,
                                                    const std::optional<std::vector<SelectColumn>>& returning,
                                                    const EvalSession& session);

bool has_ann_index(const TableSchema& table);

}  // namespace dz::sql
