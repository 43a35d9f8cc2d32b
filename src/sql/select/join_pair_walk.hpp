// The join's pairs handed to a consumer as they are formed, instead of kept
// as joined rows: a join holds its right (build) side and its key table,
// never its output. Taken for INNER, CROSS and LEFT joins whose ON is
// absent or key equalities alone, where forming a pair tests nothing that
// could fail; the pairs come in `execute_join`'s order (per left row its
// matches in right-row order, then a LEFT join's unmatched left row).
#pragma once

#include <span>

#include "base/result.hpp"
#include "sql/select/join_execution.hpp"

namespace dz::sql {

class JoinPairSink {
 public:
  virtual ~JoinPairSink() = default;
  // One joined pair; `right` is null for a LEFT join's unmatched left row
  // (its right columns NULL). False stops the walk.
  virtual Result<bool, SqlError> take(const Row& left, const Row* right) = 0;
};

// Whether `walk_joined_pairs` answers the join.
bool join_pairs_walkable(const JoinInput& in);

// Hands every pair to `sink` in the join's order; false when the sink
// stopped the walk. Requires: join_pairs_walkable(in).
Result<bool, SqlError> walk_joined_pairs(std::span<const Row> left, std::span<const Row> right, const JoinInput& in,
                                         JoinPairSink& sink);

}  // namespace dz::sql
