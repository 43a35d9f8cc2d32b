// The door through which every query enters the SELECT machinery, and the
// per-SELECT dispatcher behind it. All of it is templated over the
// transaction handle (see select_context.hpp). The read snapshot's and the
// write transaction's instantiations sit at the end of the defining files,
// beside the overloads of the few steps that read tables
// (`execute_access_path_rows`, `execute_fused_road`,
// `execute_vector_topk_roads`).
//
// execute_query: WITH items read once merged into the body, the others
// materialized, then the body. execute_select_body: a SELECT to the dispatcher, a compound to the
// set operations after both branches ran (left first), DML refused.
// execute_select: the first road that answers, in a fixed order: no FROM,
// a table function, LATERAL lists, views and derived tables merged into the
// statement, joins, derived tables, WITH names, system tables and views,
// then a stored table (its shortcut and fused roads, last the
// general pipeline over the table's rows).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/catalog_records.hpp"
#include "sql/select/select_context.hpp"
#include "sql/select/source_merge.hpp"
#include "sql/select/subquery_runner.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

template <class Txn>
Result<ExecutionResult, SqlError> execute_query(const SelectContext<Txn>& ctx, const SelectQuery& query);
template <class Txn>
Result<ExecutionResult, SqlError> execute_select_body(const SelectContext<Txn>& ctx, const SelectBody& body);
template <class Txn>
Result<ExecutionResult, SqlError> execute_select(const SelectContext<Txn>& ctx, const SelectStmt& stmt);

// The read side's entry as the connection calls it: the context of the
// snapshot, its own cancel flag (none when the snapshot has no flag) and
// the enclosing named results (none at the top of a statement).
Result<ExecutionResult, SqlError> execute_read_query(txn::ReadTxn& txn, const Schema& schema, const SelectQuery& query,
                                                     const CteMap& enclosing);

// A SELECT without FROM: the pipeline over one empty row.
Result<QueryResult, SqlError> execute_select_without_from(const SelectStmt& stmt, const CancelFlag* cancel);

// ---- WITH items ----

// A WITH item's body result with one collation per column.
struct CteBodyResult {
  QueryResult result;
  std::vector<Collation> collations;
};
using CteBodyRunner = std::function<Result<CteBodyResult, SqlError>(const SelectBody& body, const CteMap& ctes)>;
// One step of a recursive item: its term under `ctes`, the term's join form
// kept in `form` from step to step (`recursive_join_form.hpp`).
class RecursiveJoinForm;
using CteStepRunner =
    std::function<Result<QueryResult, SqlError>(const SelectBody& term, const CteMap& ctes, RecursiveJoinForm& form)>;

// The read side's body runner: the body under `ctes`, a non-query result
// counting as empty, collations from the body's derived columns.
template <class Txn>
Result<CteBodyResult, SqlError> run_cte_body(const SelectContext<Txn>& ctx, const SelectBody& body,
                                             const CteMap& ctes);

// A new map: the enclosing entries plus one per WITH item (recursive items
// step by step, at most 9999 steps that add rows, each through `run_step`
// when given, else `run_body`). The enclosing map is not changed.
Result<CteMap, SqlError> materialize_ctes(std::span<const CteDefinition> items, bool recursive,
                                          const CteMap& enclosing, const CancelFlag* cancel,
                                          const CteBodyRunner& run_body, const CteStepRunner& run_step = {});
// Whether the body's FROM item or one of its joins is `name` (ASCII case
// ignored); derived tables and subqueries are not searched.
bool select_body_references_name(const SelectBody& body, std::string_view name);
// Whether `name` (folded) is a named result of the map, ASCII case ignored.
NamedResultTest named_results_of(const CteMap& ctes);

// ---- set operations ----

// Subqueries of the compound's LIMIT and OFFSET run once through `runner`.
Result<QueryResult, SqlError> apply_set_operation(const Schema& schema, const CteMap& ctes,
                                                  const CompoundSelect& compound, QueryResult left,
                                                  QueryResult right, const CancelFlag* cancel,
                                                  const SubqueryRunner& runner);

// ---- non-table sources ----

// A view's rows with one collation per column; views nest at most 32 deep
// per thread. `reader`, when given, is the statement that reads the view
// (`item_reader`): its conditions that may be are tested inside the view
// too (`view_with_outer_conditions`).
template <class Txn>
Result<CteBodyResult, SqlError> execute_view_source(Txn& txn, const Schema& schema, const ViewDef& view,
                                                    const CancelFlag* cancel, const SelectStmt* reader = nullptr);
// The statement's FROM item a materialized result (a WITH item, a view, a
// table function's rows), without joins.
template <class Txn>
Result<ExecutionResult, SqlError> execute_materialized_source(const SelectContext<Txn>& ctx, const SharedRows& source,
                                                              std::string_view source_name, const SelectStmt& stmt);
// Derived tables of the FROM list materialized under generated names in a
// copy of the map, the statement rewritten to read them.
struct RewrittenSelect {
  SelectStmt stmt;
  CteMap ctes;
};
template <class Txn>
Result<RewrittenSelect, SqlError> materialize_derived_table(const SelectContext<Txn>& ctx, const SelectStmt& stmt);
// A table function or JSON_TABLE in FROM evaluated into a copy of the map;
// nothing when the FROM item is none.
Result<std::optional<RewrittenSelect>, SqlError> execute_table_function_source(const Schema& schema,
                                                                               const SelectStmt& stmt,
                                                                               const CteMap& ctes,
                                                                               const CancelFlag* cancel);

}  // namespace dz::sql
