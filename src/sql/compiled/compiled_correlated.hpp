// A SELECT over one stored table whose subqueries read its row, as a
// compiled statement runs it where the general road answers it in one of
// two ways: the walk-probe road (probed [NOT] EXISTS and [NOT] IN
// conjuncts over the table itself, keyed aggregate items of its SELECT
// list) or the keyed filter road (keyed [NOT] EXISTS conjuncts answered for
// all rows at once). What the general road finds out on every call before
// it reads a row (that the statement reaches those roads unchanged, that
// its subqueries read the outer row, which conjuncts probe or filter and
// which items are looked up, the statement left over) depends on the
// catalog and the road switches alone, so it is settled once, when the
// statement compiles for its schema generation; a call then reads and
// answers. A call under other road switches is left to the general road.
#pragma once

#include <memory>
#include <optional>

#include "base/result.hpp"
#include "sql/compiled/compiled_statement.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/select/keyed_filter_road.hpp"
#include "sql/select/walk_probe.hpp"

namespace dz::sql {

struct CorrelatedSubqueries {
  // One of the two, the first that the general road tries.
  std::shared_ptr<const WalkProbePlan> walk;
  std::shared_ptr<const KeyedFilterPlan> keyed_filter;
  // The switches the plan was settled under.
  bool walk_probes = true;
  bool scalar_lookups = true;
  bool keyed_subqueries = true;
  bool inline_views = true;
};

// None unless the general road would take `select` (the query's own
// SELECT, no WITH items) to one of those roads as it is, and that road
// answers it.
std::optional<CorrelatedSubqueries> build_correlated_subqueries(const Schema& schema, const SelectStmt& select);

// The rows and the first error the general road gives the statement;
// nothing when this call is left to it.
Result<std::optional<ExecutionResult>, SqlError> execute_correlated_subqueries(const CorrelatedSubqueries& plan,
                                                                               GeneralExecutor& conn,
                                                                               txn::ReadTxn& snapshot);

}  // namespace dz::sql
