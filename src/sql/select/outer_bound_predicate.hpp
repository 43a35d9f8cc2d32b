// The conditions of a subquery's WHERE that read the outer row other than
// as key equalities (`u.v > t.v`), prepared once for a whole set of outer
// rows. The inner columns they read become positions in the inner rows
// tested, the outer columns value slots that each outer row fills in
// before its candidate inner rows are tested. Each slot carries its outer
// column's collation and each inner position its column's, so comparisons
// collate as they do once the outer row is bound into the subquery.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Where a column reference of the conditions reads: a column of the inner
// source, or of the outer row, by position.
struct ColumnSide {
  bool inner = false;
  size_t position = 0;
  Collation collation = Collation::Binary;
};
// The side of a `Column` or `QualifiedColumn` node; nothing when it names
// neither source.
using ColumnSideOf = std::function<std::optional<ColumnSide>(const Expr& reference)>;

class OuterBoundPredicate {
 public:
  // The conjunction of `conditions`; nothing when a column reference names
  // neither side.
  static std::optional<OuterBoundPredicate> make(std::span<const Expr> conditions, const ColumnSideOf& side_of);

  OuterBoundPredicate(OuterBoundPredicate&&) noexcept = default;
  OuterBoundPredicate& operator=(OuterBoundPredicate&&) noexcept = default;

  // The inner source positions the conditions read, ascending, distinct.
  std::vector<size_t> inner_positions() const;
  // Re-points the inner reads: source position p is read at `at[p]`.
  void move_inner_positions(std::span<const size_t> at);

  // Fills the outer slots from an outer row.
  void bind(std::span<const Value> outer_row);
  // Whether an inner row satisfies every condition under the bound outer
  // row (WHERE's truth rule).
  Result<bool, SqlError> holds(std::span<const Value> inner_row, const CancelFlag* cancel) const;

 private:
  OuterBoundPredicate() = default;

  Box<Expr> condition_;
  // The nodes the preparation put in place of column references; they live
  // inside `condition_`, whose nodes never move.
  std::vector<std::pair<expr::BoundColumn*, size_t>> outer_slots_;
  std::vector<std::pair<expr::InputRef*, size_t>> inner_reads_;
};

}  // namespace dz::sql
