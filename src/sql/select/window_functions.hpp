// The thirteen window functions over one sorted partition: ROW_NUMBER,
// RANK, DENSE_RANK, NTILE, LAG, LEAD, FIRST_VALUE, LAST_VALUE and the frame
// aggregates COUNT, SUM, AVG, MIN and MAX, the latter with running and
// sliding strategies where the frame shape allows.
#pragma once

#include <string>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/select/window_frame.hpp"
#include "sql/select/window_sort.hpp"
#include "sql/types/collation.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct WindowCallInput {
  std::string name;         // upper-cased
  const ValueMatrix* args;  // per input row, the call's arguments
  WindowFramePlan frame;
  bool has_order_by = false;
  Collation collation = Collation::Binary;  // MIN and MAX
};

// Computes the call's value for every position of the partition
// [begin, end) of `sort` into column `call` of `results` (indexed by input
// row).
Result<void, SqlError> compute_window_partition(const WindowCallInput& call, const WindowSort& sort, size_t begin,
                                                size_t end, ValueMatrix& results, size_t call_index,
                                                const CancelFlag* cancel);

}  // namespace dz::sql
