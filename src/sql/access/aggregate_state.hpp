// The running state of one fused aggregate call, fed one value per entry in
// key order. It follows the aggregate function table of the general road
// (128-bit INTEGER sums, REAL totals kept apart, interval sums and
// averages); the one difference is the found type of a stored cell that is
// not a number, named "non-numeric" in its type error.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

class AggregateState {
 public:
  AggregateState(AggregateKind kind, Collation collation) : kind_(kind), collation_(collation) {}

  // A value read from a stored cell; COUNT(*) counts every call, the
  // others skip NULL.
  Result<void, SqlError> add_cell(const Value& v) { return add(v, true); }
  // A value that stands in for a cell: a column DEFAULT of an older row.
  Result<void, SqlError> add_value(const Value& v) { return add(v, false); }
  // A non-NULL stored cell read in place: numbers fold without becoming a
  // value, and a MIN or MAX candidate becomes one only when it wins.
  Result<void, SqlError> add_stored(const CellRef& cell);
  // A NULL: only COUNT(*) counts it.
  void add_null() {
    if (kind_ == AggregateKind::CountStar) ++count_;
  }
  // `n` NULLs at once, as many add_null calls.
  void add_nulls(uint64_t n) {
    if (kind_ == AggregateKind::CountStar) count_ += static_cast<int64_t>(n);
  }
  // Folds in the state of a later shard of the same call: counts and
  // 128-bit totals added, interval totals added with the range check of
  // interval arithmetic, the extreme value kept with ties to this state.
  Result<void, SqlError> merge(const AggregateState& later);
  Result<Value, SqlError> finish() const;

 private:
  Result<void, SqlError> add(const Value& v, bool stored);
  SqlError type_error(const Value& v, bool stored) const;

  AggregateKind kind_;
  Collation collation_;
  int64_t count_ = 0;
  bool empty_ = true;  // SUM: no non-NULL value yet
  bool has_real_ = false;
  bool interval_ = false;
  __int128 int_total_ = 0;
  double real_total_ = 0;
  Interval interval_total_{};                // SUM
  int64_t months_ = 0;                       // AVG over intervals
  int64_t days_ = 0;
  __int128 micros_ = 0;
  std::optional<Value> best_;
};

// The kind of a one-argument COUNT, SUM, AVG, MIN or MAX call without
// FILTER or DISTINCT; none for any other call.
std::optional<AggregateKind> plain_aggregate_kind(const expr::Function& f);

}  // namespace dz::sql
