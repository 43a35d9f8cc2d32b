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

// Answers a subquery node's query with its result, or nothing to leave the
// node in the tree for a later stage.
using SubqueryCallback = std::function<Result<std::optional<SubqueryResult>, SqlError>(const SelectStmt& stmt)>;

// A callback that always runs the query through `runner`.
SubqueryCallback always_run(const SubqueryRunner& runner);

}  // namespace dz::sql
