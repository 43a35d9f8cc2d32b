// Queries inside a writing statement: SELECT bodies, subqueries of WHERE,
// SET and VALUES, INSERT ... SELECT sources and trigger bodies all run the
// one SELECT executor over the statement's write transaction, so they see
// every row the transaction wrote before them. Installed as the write
// services' query entries.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/correlated_apply.hpp"
#include "sql/select/select_context.hpp"
#include "sql/select/source_scope.hpp"
#include "sql/select/subquery_runner.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/mutation_types.hpp"
#include "sql/write/write_context.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// The executor's context over the statement's transaction. `ctes` must
// outlive every use of the context.
SelectContext<txn::WriteTxn> write_select_context(const WriteContext& ctx, const CteMap& ctes);

// The named results the statement's subqueries may read (empty when none).
const CteMap& statement_ctes(const WriteContext& ctx);

// One SELECT body (a compound included) under `ctes` (null: none).
Result<QueryResult, SqlError> select_in_write_txn(const WriteContext& ctx, const SelectBody& body,
                                                  const CteMap* ctes);

// Every subquery of `e` run once through the write transaction and folded
// in (EXISTS and scalar subqueries as literals, IN as a value set).
Result<Expr, SqlError> prepare_expr_in_write_txn(const WriteContext& ctx, const Expr& e);

// A CASE or COALESCE node of `e` holds a subquery: its subqueries may only
// run for the rows whose branch reaches them, so none is folded up front.
bool has_conditional_subquery(const Expr& e);

// The target of an UPDATE or DELETE as its subqueries see it: one source
// under the name the statement wrote (references through an alias were
// rewritten to it when the statement was converted).
SourceScope target_scope(const TableSchema& table, std::string_view written);

// Tells the keyed roads among `plans` that the rows they will be asked for
// are `rows` (the statement's target rows, each asked with the values it
// was read with), so an inner table is read only at those rows' keys when
// they are few against it.
// A keyed COUNT(*) or EXISTS tied only by its key counts its entries at
// those keys now.
Result<void, SqlError> expect_target_rows(const WriteContext& ctx, std::span<SubqueryPlan> plans,
                                          std::vector<TargetRow>& rows);

// Whether `where` must be answered row by row: a subquery under CASE or
// COALESCE, or one that reads a column of the target.
Result<bool, SqlError> where_reads_target(const WriteContext& ctx, const Expr& where, const TableSchema& table,
                                          std::string_view written);

// Installs the entries above (and the correlated filter) as write
// services; idempotent.
void install_write_select_services();

}  // namespace dz::sql
