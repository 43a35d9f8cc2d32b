// The running state of one fused aggregate call, fed one value per entry in
// key order; its results equal the general pipeline's over the same rows.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

class AggregateState {
 public:
  AggregateState(AggregateKind kind, Collation collation) : kind_(kind), collation_(collation) {}

  // COUNT(*) counts every call; the others skip NULL.
  Result<void, SqlError> add(const Value& v);
  Result<Value, SqlError> finish() const;

 private:
  AggregateKind kind_;
  Collation collation_;
  int64_t count_ = 0;
  __int128 int_total_ = 0;
  double real_total_ = 0;
  bool any_real_ = false;
  std::optional<Interval> interval_total_;
  std::optional<Value> best_;
};

}  // namespace dz::sql
