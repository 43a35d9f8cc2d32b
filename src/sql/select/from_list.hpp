// FROM lists with joins, LATERAL items and statements whose subqueries read
// their source's row. Every FROM item (stored table, view, WITH name,
// derived table) is resolved into a source (qualifier, columns) and its
// rows; the joins fold left to right into accumulated rows whose columns
// are named "qualifier.column"; the rest of the statement then runs over
// them, through the correlated apply when it still holds subqueries.
// Templated over the transaction handle like the rest of the executor.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/select_context.hpp"
#include "sql/select/source_scope.hpp"
#include "sql/select/subquery_runner.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct FromSource {
  std::string name;                // the qualifier as written: alias, else the name
  std::vector<ColumnDef> columns;  // the item's own columns, unqualified
};

struct FromList {
  std::vector<FromSource> sources;
  std::vector<ColumnDef> combined;  // "qualifier.column", in FROM order
  std::vector<Row> rows;            // accumulated rows, combined-width

  void add(FromSource source);
  SourceScope scope() const;
};

// What the pipeline runs over the rows a FROM list made: the statement's
// clauses over the source named `last_name`, its WHERE included.
SelectStmt residual_statement(const SelectStmt& stmt, const std::string& last_name);

template <class Txn>
Result<ExecutionResult, SqlError> execute_from_list(const SelectContext<Txn>& ctx, const SelectStmt& stmt);

// The runner subqueries of the statement use: the dispatcher under the
// statement's context.
template <class Txn>
SubqueryRunner make_subquery_runner(const SelectContext<Txn>& ctx);

// A derived table that may read the sources to its left, joined once per
// left row (INNER, CROSS or LEFT, with an optional ON condition); the
// item is appended to the list.
template <class Txn>
Result<void, SqlError> execute_lateral_join(const SelectContext<Txn>& ctx, FromList& list, const JoinClause& join,
                                            const SubqueryRunner& runner);

// An ON condition with its uncorrelated subqueries run once; a subquery
// that reads a joined row is refused.
Result<Expr, SqlError> prepare_join_condition(const Schema& schema, const CteMap& ctes, const Expr& on,
                                              const SourceScope& scope, const SubqueryRunner& runner,
                                              const CancelFlag* cancel);

}  // namespace dz::sql
