// The sorts of the window stage: calls whose PARTITION BY / ORDER BY keys
// are the same plain columns share one sort, built when first needed and
// dropped after its last user. A sort is a stable permutation of the input
// rows, the key values it was sorted by, and the partitions it splits into.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/session.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/collation.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Row-major values: `width` per row.
struct ValueMatrix {
  std::vector<Value> values;
  size_t width = 0;
  size_t rows = 0;
  std::span<const Value> row(size_t r) const { return std::span<const Value>(values).subspan(r * width, width); }
};

// rows x width Values (all NULL), or InvalidValue when the size overflows.
Result<ValueMatrix, SqlError> make_value_matrix(size_t rows, size_t width);

struct WindowSort {
  std::vector<uint64_t> permutation;          // input row indices in window order
  ValueMatrix keys;                           // per input row: partition keys, then order keys
  std::vector<Collation> key_collations;      // one per key
  size_t partition_keys = 0;
  std::vector<std::pair<size_t, size_t>> partitions;  // half-open position ranges, in order
};

struct WindowSortSlot {
  std::optional<WindowSort> sort;
  size_t last_user = 0;
};

struct WindowSortPlan {
  std::vector<WindowSortSlot> slots;
  std::vector<size_t> slot_of_call;
};

// What evaluating a key or argument over an input row needs.
struct WindowEvalEnv {
  const ColumnMap& columns;
  const CancelFlag* cancel = nullptr;
  const SubqueryApplyFn* apply = nullptr;
};

Result<WindowSortPlan, SqlError> plan_window_sorts(std::span<const WindowSpec* const> specs, const ColumnMap& columns,
                                                   const CancelFlag* cancel);

// The call's sort, built over `rows` when not built yet.
Result<const WindowSort*, SqlError> build_window_sort(WindowSortPlan& plan, size_t call, const WindowSpec& spec,
                                                      std::span<const Row> rows, const WindowEvalEnv& env);

// Drops the call's sort when no later call uses it.
void release_window_sort(WindowSortPlan& plan, size_t call);

}  // namespace dz::sql
