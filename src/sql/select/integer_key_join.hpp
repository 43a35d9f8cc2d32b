// The join of one `a = b` key whose values are all INTEGER (or NULL) and
// no other ON condition, compared as 64-bit integers: no value hashing,
// collation or expression evaluation. When the left rows are the FROM
// table's rows in primary-key order and the join is INNER or CROSS it
// merges both inputs in key order; otherwise it looks the left keys up in a
// map from key to right rows. Its rows, and their order, are those of the
// general keyed join: per left row its matches in right-row order, the
// NULL-filled unmatched rows where the general join puts them.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

class CancelCountdown;

struct IntegerKeyJoinInput {
  JoinType type = JoinType::Inner;
  size_t left_key = 0;   // the key's position in a left row
  size_t right_key = 0;  // and in a right row
  size_t left_width = 0;
  size_t right_width = 0;
  // The left keys are the FROM table's one-column primary key, ascending.
  bool left_in_key_order = false;
};

// The joined rows; nothing when some right key is neither INTEGER nor NULL,
// in which case `left` is left as it was for the general join. Every left
// key must be INTEGER or NULL.
Result<std::optional<std::vector<Row>>, SqlError> integer_key_join(std::vector<Row>& left,
                                                                   std::span<const Row> right,
                                                                   const IntegerKeyJoinInput& in,
                                                                   CancelCountdown& countdown,
                                                                   const CancelFlag* cancel);

}  // namespace dz::sql
