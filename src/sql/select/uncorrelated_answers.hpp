// The subqueries of a statement over one source that do not read its row,
// beside others that do: run once and folded in before the correlated
// roads read the source, so that a scalar or IN answer bounds the read as
// any constant does, and a condition is never tested on a row that bound
// excludes.
#pragma once

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/select/source_scope.hpp"
#include "sql/select/subquery_runner.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// `scope`: the statement's one source. The statement with each subquery
// that reads no column of it answered through `runner`; the others stay.
Result<SelectStmt, SqlError> answer_uncorrelated(const Schema& schema, const CteMap& ctes, const SelectStmt& stmt,
                                                 const SourceScope& scope, const SubqueryRunner& runner,
                                                 const CancelFlag* cancel);

// Whether one of the statement's subqueries reads no column of `scope`.
Result<bool, SqlError> holds_uncorrelated(const Schema& schema, const CteMap& ctes, const SelectStmt& stmt,
                                          const SourceScope& scope, const CancelFlag* cancel);

}  // namespace dz::sql
