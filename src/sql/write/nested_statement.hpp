// Statements nested inside a writing statement's transaction: trigger
// bodies, the data-modifying items of a WITH list and the queries of
// INSERT ... SELECT. They see every row the transaction wrote so far.
#pragma once

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// Runs an INSERT, UPDATE, DELETE or query body by kind: rows for a query
// and for a writing statement with RETURNING, a count otherwise.
Result<ExecutionResult, SqlError> run_nested_statement(const WriteContext& ctx, const SelectBody& body,
                                                       const CteMap* ctes);

// The write-side twin of the query entry: a query without WITH items runs
// its body directly; otherwise the items are bound (data-modifying ones
// through `run_cte_body`) and the body runs under them.
Result<ExecutionResult, SqlError> run_with_ctes(const WriteContext& ctx, const SelectQuery& query,
                                                const CteMap* outer);

// The body runner handed to the binding of WITH items inside a write: a
// writing statement without RETURNING yields no columns and no rows.
Result<QueryResult, SqlError> run_cte_body(const WriteContext& ctx, const SelectBody& body, const CteMap* ctes);

}  // namespace dz::sql
