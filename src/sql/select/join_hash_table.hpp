// The join's lookup over the right rows by their key values. Rows are
// grouped by the value family of each key (numbers, text, and one family per
// other kind); within a group they are hashed by a coarse form that equal
// values share under every collation (numbers as doubles, text with ASCII
// case folded and trailing spaces cut, intervals by length). A probe takes
// the hash bucket of its own family's group and every row of the groups
// whose families differ from its own, since values of different kinds may
// still compare equal after conversion (TEXT and DATE); the caller confirms
// each candidate with SQL `=`. A NULL key matches nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

class CancelCountdown;

class JoinHashTable {
 public:
  // `positions`: the key columns in a right row.
  static Result<JoinHashTable, SqlError> build(std::span<const Row> rows, std::span<const size_t> positions,
                                               CancelCountdown& countdown);

  // The candidate rows for the key values, ascending; none when a value is
  // NULL.
  void candidates(std::span<const Value> keys, std::vector<uint32_t>& out) const;

 private:
  struct Group {
    std::string families;  // one byte per key; short enough to stay inline
    absl::flat_hash_map<uint64_t, std::vector<uint32_t>> buckets;
    std::vector<uint32_t> rows;  // every row of the group, ascending
  };
  std::vector<Group> groups_;
};

// The value family of a non-NULL key value, and its coarse hash.
uint8_t join_key_family(const Value& v);
uint64_t join_key_hash(const Value& v);

// The 256-step cancel countdown that every loop of one join shares.
class CancelCountdown {
 public:
  explicit CancelCountdown(const CancelFlag* flag) : flag_(flag) {}
  Result<void, SqlError> step() {
    if (--left_ > 0) return {};
    left_ = 256;
    return check();
  }
  Result<void, SqlError> check() const;

 private:
  const CancelFlag* flag_;
  int left_ = 256;
};

}  // namespace dz::sql
