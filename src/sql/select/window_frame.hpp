// Window frames: the frame clause of one window call turned into a plan
// when the calls are resolved, and the half-open range of partition
// positions that forms the frame of each position.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Offsets are relative to the position (negative: preceding); absent ends
// are the partition's first or last row. Monotone: both ends move forward
// or stay from one position to the next.
struct RowsFramePlan {
  std::optional<__int128> start;
  std::optional<__int128> end;
  bool monotone = false;
};
// Each end either unbounded or at the current row's peer group.
struct RangeFramePlan {
  bool start_unbounded = true;
  bool end_unbounded = false;
};
// The function reads no frame.
struct NoFramePlan {};
using WindowFramePlan = std::variant<NoFramePlan, RowsFramePlan, RangeFramePlan>;

// The inclusive positions of one position's peer group.
struct PeerGroup {
  size_t first = 0;
  size_t last = 0;
};

// SUM, AVG, MIN, MAX, COUNT, FIRST_VALUE and LAST_VALUE (upper-cased).
bool window_function_reads_frame(std::string_view upper_name);

// The plan of a call's frame clause (or of the default frame when it has
// none), checking bound order, unit support and ROWS offsets.
Result<WindowFramePlan, SqlError> resolve_window_frame(std::string_view upper_name, bool has_order_by,
                                                       const std::optional<WindowFrame>& frame,
                                                       const CancelFlag* cancel);

// Whether the expression reads a row, an aggregate, a subquery or a window
// call anywhere inside it (subquery bodies included).
bool expr_depends_on_rows(const Expr& e);

// (start, end) with 0 <= start <= end <= n for position i of a partition of
// n rows. `peers` is read only for a RANGE plan with a bounded end.
std::pair<size_t, size_t> window_frame_bounds(const WindowFramePlan& plan, size_t i, size_t n,
                                              std::span<const PeerGroup> peers);

}  // namespace dz::sql
