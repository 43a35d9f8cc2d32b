// Expression preparation: a new tree in which every subquery node whose
// query the callback answers is replaced by its value (EXISTS and scalar
// subqueries by literals, IN by a value set, ANY/ALL by an ARRAY operand);
// declined nodes stay. The input is left untouched.
#pragma once

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/select/subquery_runner.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

Result<Expr, SqlError> prepare_expr(const Expr& e, const SubqueryCallback& callback);

// What stands in a scalar subquery's place, given its query; nothing
// leaves the node.
using ScalarStandIn = std::function<std::optional<Expr>(const SelectStmt& stmt)>;
// A copy of `e` with each scalar subquery in place of its stand-in (the
// query given is the node's own, inside `e`); the other subquery nodes
// stay. Nothing runs.
Expr stand_in_scalar_subqueries(const Expr& e, const ScalarStandIn& stand_in);

// A copy of the statement with the subqueries of WHERE, HAVING, the SELECT
// list, ORDER BY, the ON conditions and GROUP BY (in that order) run once
// and folded in; LIMIT and OFFSET are copied as they are.
Result<SelectStmt, SqlError> prepare_select(const SelectStmt& stmt, const SubqueryRunner& runner);
// The same, with each subquery answered by `callback`, which must answer
// every one.
Result<SelectStmt, SqlError> prepare_select_answered(const SelectStmt& stmt, const SubqueryCallback& callback);

// Whether LIMIT or OFFSET holds a subquery.
bool limit_holds_subquery(const std::optional<Box<Expr>>& limit, const std::optional<Box<Expr>>& offset);
// LIMIT and OFFSET with their subqueries run once and folded in: both are
// evaluated once, before the limit applies, and must not read the rows
// they limit (a subquery that does fails to find the column).
Result<void, SqlError> prepare_limit_offset(std::optional<Box<Expr>>& limit, std::optional<Box<Expr>>& offset,
                                            const SubqueryRunner& runner);

}  // namespace dz::sql
