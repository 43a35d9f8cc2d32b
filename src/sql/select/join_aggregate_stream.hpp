// An aggregate over a join folded pair by pair: each pair the join forms is
// tested against the WHERE as it is formed and, when it passes, folded into
// its group's aggregate states, so the joined rows are never held. Taken
// for a SELECT list of column references and COUNT(*), COUNT, SUM, AVG, MIN
// or MAX of one expression (no DISTINCT or FILTER), grouped by expressions
// or not grouped, without HAVING, DISTINCT, ORDER BY, window calls or
// subqueries. The WHERE meets the pairs in the order the general pipeline
// meets the joined rows, so its first error is the same; the groups, their
// order, the row a bare column is read from and each group's summation order
// are the pipeline's. A group key or argument that fails to evaluate or
// fold hands the statement back to the join and the pipeline, which report
// the error they meet first.
#pragma once

#include <optional>
#include <span>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/select/join_execution.hpp"
#include "sql/select/pipeline.hpp"

namespace dz::sql {

// The statement's rows, when `pipeline` (over the join's combined rows)
// only aggregates them in a shape the fold answers and the join's pairs
// can be walked; none otherwise, and when a value does not fold.
Result<std::optional<QueryResult>, SqlError> fold_aggregate_over_join(std::span<const Row> left,
                                                                      std::span<const Row> right,
                                                                      const JoinInput& join,
                                                                      const PipelineInput& pipeline);

}  // namespace dz::sql
