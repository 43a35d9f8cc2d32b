// The accumulators behind the frame-reading window aggregates: COUNT, SUM
// and AVG add and remove rows; MIN and MAX keep the earliest extreme value,
// either growing (running frames) or over a sliding window of positions.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string_view>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/types/collation.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

class SumCountAccumulator {
 public:
  enum class Kind : uint8_t { Count, Sum, Avg };
  // `upper_name` is COUNT, SUM or AVG; COUNT without arguments counts rows.
  SumCountAccumulator(std::string_view upper_name, bool has_args);

  Result<void, SqlError> add(std::span<const Value> args);
  // False when the accumulator must be rebuilt from the frame instead: a
  // REAL sum is never decremented while other REALs remain.
  bool remove(std::span<const Value> args);
  Result<Value, SqlError> finish() const;

 private:
  Kind kind_;
  bool count_all_;
  uint64_t count_ = 0;
  __int128 integer_sum_ = 0;
  double real_sum_ = 0;
  int64_t real_count_ = 0;
  int64_t non_null_count_ = 0;
};

// Compares two non-NULL values the way MIN and MAX do: TEXT pairs under the
// collation, anything else by `Value::cmp`.
Ordering compare_extreme_candidates(const Value& a, const Value& b, Collation collation);

class MinMaxAccumulator {
 public:
  MinMaxAccumulator(bool is_min, Collation collation) : is_min_(is_min), collation_(collation) {}
  void add(const Value& v);
  const Value& value() const { return current_; }

 private:
  Value current_;
  bool is_min_;
  Collation collation_;
};

// The extreme of a window of increasing positions: the front holds it, and
// among equal values the earliest position stays in front.
class MinMaxDeque {
 public:
  MinMaxDeque(bool is_min, Collation collation) : is_min_(is_min), collation_(collation) {}
  void push(size_t position, const Value& v);
  void pop_expired(size_t frame_start);
  Value front() const { return entries_.empty() ? Value::null() : entries_.front().second; }

 private:
  std::deque<std::pair<size_t, Value>> entries_;
  bool is_min_;
  Collation collation_;
};

}  // namespace dz::sql
