// A SELECT over one stored table whose subqueries read its row, all of them
// [NOT] EXISTS conjuncts of its WHERE that the keyed road answers for every
// row at once (keyed_exists.cpp), before any conjunct that holds another
// subquery: the from-list road's steps for it, with what they find out
// from the statement and the catalog kept in a plan. The table is read
// under the conjuncts its read tests, the other conjuncts without
// subqueries keep their rows, each keyed EXISTS filters them, and the
// pipeline finishes the statement: the rows and the first error of
// `execute_from_list`.
#pragma once

#include <memory>
#include <optional>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/select/select_context.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

// What the road settles from the statement, the catalog, the named results
// and the road switches; never from parameter values or rows.
struct KeyedFilterPlan;

// Nothing unless the statement has that shape and no expression computed
// once for it (whose failure would move the conjuncts the read tests).
std::shared_ptr<const KeyedFilterPlan> plan_keyed_filter(const Schema& schema, const CteMap& ctes,
                                                         const SelectStmt& stmt, const CancelFlag* cancel);

// The statement's result under the plan (built for `ctx`'s catalog);
// nothing when its table has gone.
Result<std::optional<QueryResult>, SqlError> run_keyed_filter(const SelectContext<txn::ReadTxn>& ctx,
                                                              const KeyedFilterPlan& plan);

}  // namespace dz::sql
