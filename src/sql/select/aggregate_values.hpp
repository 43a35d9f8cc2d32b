// The values of aggregate calls over a group's rows, substituted into the
// expression that holds them (the grouped SELECT then evaluates the result
// like any other expression).
#pragma once

#include <optional>
#include <span>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/access/aggregate_state.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/session.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// COUNT(*) or a call whose upper-cased name and argument count make it an
// aggregate.
bool is_aggregate_call(const Expr& e);

// An aggregate item as the folding roads take it: COUNT(*) (`arg` null),
// or a plain COUNT, SUM, AVG, MIN or MAX call (`plain_aggregate_kind`) with
// the collation its argument compares under; none for anything else.
struct PlainAggregateCall {
  AggregateKind kind = AggregateKind::CountStar;
  const Expr* arg = nullptr;
  Collation collation = Collation::Binary;
};
std::optional<PlainAggregateCall> plain_aggregate_call(const Expr& e, const ColumnMap& map);

// A copy of `e` in which every aggregate call (outside subqueries and
// window calls) is replaced by its value over `rows`.
Result<Expr, SqlError> resolve_aggregates(const Expr& e, const ColumnMap& source, std::span<const Row* const> rows,
                                          const CancelFlag* cancel, const SubqueryApplyFn* apply);

}  // namespace dz::sql
