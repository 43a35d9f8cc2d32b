// The window-function stage: computes the statement's window calls over the
// rows and finishes the statement through the pipeline again (WHERE marked
// as applied). The pipeline hands rows here when a SELECT item holds a
// window call, after grouping when the statement also aggregates.
#pragma once

#include <vector>

#include "base/result.hpp"
#include "sql/select/pipeline.hpp"

namespace dz::sql {

Result<QueryResult, SqlError> evaluate_window_functions(std::vector<Row> rows, const PipelineInput& in);

// What the pipeline does with a SELECT whose items hold window calls: the
// aggregate calls become input slots after the source values, one row per
// group when the statement aggregates, then the window stage.
Result<QueryResult, SqlError> route_to_window_stage(std::vector<Row> rows, const PipelineInput& in);

// Moves every aggregate call of `e` (outside subqueries; inside window
// arguments too) to the end of `calls` and puts a reference to input slot
// base + its index in its place.
void extract_aggregate_calls(Expr& e, std::vector<Expr>& calls, size_t base, const ColumnMap& source);

// Whether a SELECT item's expression holds a window call the stage takes
// out. The pipeline's detection and the stage's extraction both go by this
// one walk, so that neither can hand the statement back to the other.
bool expr_has_window_call(const Expr& e);

}  // namespace dz::sql
