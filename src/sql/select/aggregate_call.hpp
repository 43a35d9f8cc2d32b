// One aggregate call over the rows of one group: COUNT, SUM, AVG, MIN, MAX,
// JSON(B)_AGG and JSON(B)_OBJECT_AGG with their DISTINCT and FILTER rules.
// The group's rows stay in memory; each call makes its own passes.
#pragma once

#include <span>
#include <string_view>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/session.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// What a call sees of its group: the rows in collection order and how to
// evaluate expressions over them.
struct GroupContext {
  std::span<const Row* const> rows;
  const ColumnMap& columns;
  const CancelFlag* cancel = nullptr;
  const SubqueryApplyFn* apply = nullptr;
};

// The value of `name(args)` over the group's rows that pass `filter` (all
// rows without one). Errors name the call in upper case.
Result<Value, SqlError> resolve_aggregate_call(std::string_view name, std::span<const Expr> args, bool distinct,
                                               const Expr* filter, const GroupContext& group);

}  // namespace dz::sql
