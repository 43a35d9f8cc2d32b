// A SELECT over one stored table whose WHERE holds [NOT] EXISTS and
// [NOT] IN conjuncts over that same table, tied to the outer row only by
// `inner column = outer column` keys. Each such subquery is read once into
// key tables; the walk over the table's entries decodes just the columns
// the probes read, asks every probe (EXISTS before IN) and decodes the rest
// of an entry only when all of them pass. Aggregate scalar subqueries of
// the SELECT list tied by such keys are answered from one pass too
// (scalar_lookup) when nothing else in the statement needs a per-row
// subquery. The other conjuncts, and the rest of the statement, then run
// over the kept rows as on the general road. The rows are those of
// answering each subquery per row.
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

// What the road settles from the catalog alone: which conjuncts probe and
// how their inner rows are read, which items are looked up, the statement
// left, and how the walk decodes an entry. It depends on the catalog, the
// named results and the road switches, never on parameter values or rows.
struct WalkProbePlan;

// Nothing when no conjunct or item fits.
std::shared_ptr<const WalkProbePlan> plan_walk_probes(const Schema& schema, const CteMap& ctes,
                                                      const SelectStmt& stmt, const CancelFlag* cancel);

// The statement's result under the plan (built for `ctx`'s catalog); nothing
// when its table has gone.
Result<std::optional<QueryResult>, SqlError> run_walk_probes(const SelectContext<txn::ReadTxn>& ctx,
                                                             const WalkProbePlan& plan);

// The statement's result, or nothing when no conjunct or item fits.
Result<std::optional<QueryResult>, SqlError> execute_walk_probes(const SelectContext<txn::ReadTxn>& ctx,
                                                                 const SelectStmt& stmt);

}  // namespace dz::sql
