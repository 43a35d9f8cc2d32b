// How the SELECT machinery runs the inner query of a subquery: one SELECT
// through the dispatcher under the statement's transaction, Schema, named
// results and cancel flag, packaged with one collation per result column.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/types/collation.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct SubqueryResult {
  QueryResult result;
  std::vector<Collation> collations;  // one per column (may be shorter)
};

using SubqueryRunner = std::function<Result<SubqueryResult, SqlError>(const SelectStmt& stmt)>;

// What a subquery node needs of its query's rows: all of them, or (an
// EXISTS) only whether there is one, which the first row answers.
enum class RowsWanted : uint8_t { All, First };

// Answers a subquery node's query with its result, or nothing to leave the
// node in the tree for a later stage.
using SubqueryCallback =
    std::function<Result<std::optional<SubqueryResult>, SqlError>(const SelectStmt& stmt, RowsWanted wanted)>;

// The query's rows through `runner`: for `RowsWanted::First`, of its first
// row query where it has one (`first_row_query`), which stops there.
Result<SubqueryResult, SqlError> run_subquery(const SubqueryRunner& runner, const SelectStmt& stmt,
                                              RowsWanted wanted);

// A callback that always runs the query through `runner`, as `run_subquery`.
SubqueryCallback always_run(const SubqueryRunner& runner);
// One that reads every row of the query, whatever the node needs: a
// subquery run once per outer row reads as its keyed roads, which read
// the whole inner side, so that each outer row meets the same failures.
SubqueryCallback run_whole(const SubqueryRunner& runner);

}  // namespace dz::sql
