// SET lists whose subqueries must be answered per row: those that read the
// target row, and any under CASE or COALESCE. The plan is built once per
// UPDATE; each row's SET list then gets every such assignment replaced by a
// literal of its value (the others are left to the mutation path), the
// prepared form of each correlated subquery cached per distinct values of
// the row columns it reads, so rows sharing those values run it once.
//
// When no SET subquery reads the row but triggers or referential actions
// could change data while the statement runs, the plan carries a snapshot
// of the transaction taken before the statement's first write: a row that
// changed under the statement gets its SET list again from the same data
// the first one saw.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/correlated_apply.hpp"
#include "sql/select/source_scope.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/mutation_types.hpp"
#include "sql/write/write_context.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

// One SET item prepared once: subqueries that do not read the target row
// run now and are folded in, unless the expression has a subquery under
// CASE or COALESCE (then it stays as written).
Result<Assignment, SqlError> prepare_assignment(const WriteContext& ctx, const Assignment& assignment,
                                                const TableSchema& table, std::string_view written);

struct SetSubqueryPlan {
  std::vector<std::string> set_columns;
  std::vector<bool> has_subquery;        // per assignment
  std::vector<Expr> planned;             // per assignment, subqueries behind slots
  std::vector<SubqueryPlan> subqueries;  // their plans, caches for the whole statement
  SourceScope scope;
  size_t width = 0;
  std::optional<txn::ReadTxn> snapshot;
};

// None when no prepared assignment holds a subquery.
Result<std::optional<SetSubqueryPlan>, SqlError> plan_set_subqueries(const WriteContext& ctx,
                                                                     std::span<const Assignment> prepared,
                                                                     const TableSchema& table,
                                                                     std::string_view written);

// Takes the snapshot when no SET subquery reads the row and the table has an
// enabled BEFORE or AFTER UPDATE trigger, is referenced by a foreign key or
// has foreign keys itself; true when taken.
Result<bool, SqlError> take_statement_snapshot(SetSubqueryPlan& plan, const WriteContext& ctx,
                                               const TableSchema& table);

// One row's SET list, in SET-list order.
Result<std::vector<Assignment>, SqlError> resolve_row_assignments(SetSubqueryPlan& plan, const WriteContext& ctx,
                                                                  const TableSchema& table,
                                                                  std::span<const Value> row);

}  // namespace dz::sql
