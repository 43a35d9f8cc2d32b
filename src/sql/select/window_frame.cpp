#include "sql/select/window_frame.hpp"

#include <algorithm>

#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

namespace {

using BoundKind = WindowFrameBound::Kind;

int bound_rank(BoundKind k) { return static_cast<int>(k); }

SqlError invalid_bounds() { return SqlError::invalid_value("invalid window frame bounds"); }

bool has_offset(BoundKind k) { return k == BoundKind::Preceding || k == BoundKind::Following; }

Result<std::optional<__int128>, SqlError> resolve_rows_offset(const WindowFrameBound& bound, const CancelFlag* cancel) {
  DZ_CHECK(check_cancel(cancel));
  switch (bound.kind) {
    case BoundKind::UnboundedPreceding:
    case BoundKind::UnboundedFollowing: return std::optional<__int128>{};
    case BoundKind::CurrentRow: return std::optional<__int128>{0};
    default: break;
  }
  const Expr& e = **bound.offset;
  if (expr_depends_on_rows(e)) {
    return fail(SqlError::invalid_value("ROWS frame offset must not depend on rows or aggregates"));
  }
  const Value v = DZ_TRY(eval_const_expr(e, nullptr));
  if (!v.is(ValueKind::Integer) || v.as_integer() < 0) {
    return fail(SqlError::invalid_value("ROWS frame offset must be a nonnegative integer"));
  }
  const __int128 n = v.as_integer();
  return std::optional<__int128>{bound.kind == BoundKind::Preceding ? -n : n};
}

size_t clamp_position(__int128 p, size_t n) {
  if (p <= 0) return 0;
  if (p >= static_cast<__int128>(n)) return n;
  return static_cast<size_t>(p);
}

}  // namespace

bool window_function_reads_frame(std::string_view name) {
  return name == "SUM" || name == "AVG" || name == "MIN" || name == "MAX" || name == "COUNT" ||
         name == "FIRST_VALUE" || name == "LAST_VALUE";
}

Result<WindowFramePlan, SqlError> resolve_window_frame(std::string_view name, bool has_order_by,
                                                       const std::optional<WindowFrame>& written,
                                                       const CancelFlag* cancel) {
  WindowFrame frame;
  if (written) {
    frame = *written;
    if (!frame.end) frame.end = WindowFrameBound{BoundKind::CurrentRow, std::nullopt};
  } else {
    frame.units = WindowFrameUnits::Range;
    frame.start = WindowFrameBound{BoundKind::UnboundedPreceding, std::nullopt};
    frame.end = WindowFrameBound{has_order_by ? BoundKind::CurrentRow : BoundKind::UnboundedFollowing, std::nullopt};
  }
  const BoundKind start = frame.start.kind;
  const BoundKind end = frame.end->kind;
  if (start == BoundKind::UnboundedFollowing || end == BoundKind::UnboundedPreceding ||
      bound_rank(end) < bound_rank(start)) {
    return fail(invalid_bounds());
  }
  if (frame.units == WindowFrameUnits::Range && !window_function_reads_frame(name)) return NoFramePlan{};
  switch (frame.units) {
    case WindowFrameUnits::Range:
      if (has_offset(start) || has_offset(end)) return fail(SqlError::unsupported("RANGE with numeric offset"));
      return RangeFramePlan{start == BoundKind::UnboundedPreceding, end == BoundKind::UnboundedFollowing};
    case WindowFrameUnits::Groups: return fail(SqlError::unsupported("GROUPS window frame"));
    case WindowFrameUnits::Rows: break;
  }
  RowsFramePlan plan;
  plan.start = DZ_TRY(resolve_rows_offset(frame.start, cancel));
  plan.end = DZ_TRY(resolve_rows_offset(*frame.end, cancel));
  plan.monotone = (start == BoundKind::UnboundedPreceding || start == BoundKind::Preceding) &&
                  (end == BoundKind::CurrentRow || end == BoundKind::Following);
  return plan;
}

bool expr_depends_on_rows(const Expr& root) {
  bool depends = false;
  walk_operands(root, [&](const Expr& e) {
    bool found = e.as<expr::InputRef>() || e.as<expr::Column>() || e.as<expr::QualifiedColumn>() ||
                 e.as<expr::CountStar>() || e.as<expr::InSubquery>() || e.as<expr::Exists>() ||
                 e.as<expr::ScalarSubquery>() || e.as<expr::WindowFunction>();
    if (const auto* f = e.as<expr::Function>()) {
      found = is_aggregate_function_name(str_to_ascii_uppercase(f->name), f->args.size());
    }
    if (const auto* q = e.as<expr::Quantified>()) found = q->right.kind == QuantifiedOperand::Kind::Subquery;
    if (found) depends = true;
    return found ? WalkStep::Stop : WalkStep::Descend;
  });
  return depends;
}

std::pair<size_t, size_t> window_frame_bounds(const WindowFramePlan& plan, size_t i, size_t n,
                                              std::span<const PeerGroup> peers) {
  if (n == 0) return {0, 0};
  size_t start = 0;
  size_t end = n;
  if (const auto* rows = std::get_if<RowsFramePlan>(&plan)) {
    if (rows->start) start = clamp_position(static_cast<__int128>(i) + *rows->start, n);
    if (rows->end) end = clamp_position(static_cast<__int128>(i) + *rows->end + 1, n);
  } else if (const auto* range = std::get_if<RangeFramePlan>(&plan)) {
    if (!range->start_unbounded) start = peers[i].first;
    if (!range->end_unbounded) end = peers[i].last + 1;
  }
  return {start, std::max(start, end)};
}

}  // namespace dz::sql
