// Subqueries compared with an aggregate or window result (HAVING SUM(x) IN
// (SELECT ...), max(v) > ALL (SELECT ...)). The left operand can only be
// evaluated where the grouping or window stage puts it, so the comparison
// stays in the statement as `left = ANY (slot)` (IN), `left <> ALL (slot)`
// (NOT IN) or `left op ANY|ALL (slot)`, and the slot holds the array of the
// subquery's first column for the row, answered like any other slot.
#pragma once

#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/select/correlated_apply.hpp"
#include "sql/select/source_scope.hpp"
#include "sql/select/subquery_runner.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Whether `node` is IN (subquery) or a quantified comparison with a
// subquery whose left operand holds an aggregate or window call.
bool needs_array_capture(const Expr& node);

// Moves the node's subquery into a new capturing plan and rewrites the node
// into its quantified form over the plan's slot, `first_slot + index`. The
// left operand's own subqueries must already be slots.
Result<void, SqlError> plan_array_capture(Expr& node, std::vector<SubqueryPlan>& plans, const Schema& schema,
                                          const CteMap* ctes, const SourceScope& outer, size_t first_slot,
                                          const CancelFlag* cancel);

// The array of a one-column result's values, in row order.
Result<Value, SqlError> captured_array(const SubqueryResult& result, const CancelFlag* cancel);

}  // namespace dz::sql
