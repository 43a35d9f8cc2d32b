// The stretch of a table's tree that the primary-key path of a WHERE
// reaches: the key-prefix and key-range walks, and the fused walks
// (aggregates, GROUP BY, MIN/MAX), start at its first key and end past its
// last instead of reading the whole table. The WHERE is still tested on
// every entry of the stretch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/access/index_scan.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Where a walk under primary-key range `bounds` starts: the encoding of the
// greatest lower bound (empty: none, the first key).
std::vector<uint8_t> range_start_key(std::span<const RangeBound> bounds);

class KeyStretch {
 public:
  // The whole tree unless the path is a primary-key lookup, prefix or range,
  // or an index walk bounded by the row key.
  KeyStretch(const TableSchema& table, const AccessPath& path);
  // The entries under a key prefix, within its bounds on the next column.
  KeyStretch(const TableSchema& table, const path::PkPrefix& prefix);

  // Where a walk seeks to (empty: the first key).
  std::span<const uint8_t> start() const { return start_; }
  // Where a backward walk seeks below (none: from the last key).
  const std::optional<std::vector<uint8_t>>& backward_start() const { return upper_; }
  // The key a forward walk of the stretch's byte order ends before (none:
  // the tree's end); a count searches a leaf for it.
  std::optional<std::span<const uint8_t>> end() const {
    return upper_ ? std::optional<std::span<const uint8_t>>(*upper_) : std::nullopt;
  }
  // Inside the stretch, Below it (step over forward, end a backward walk)
  // or Above it (end a forward walk, step over backward).
  Result<ScanRangePosition, SqlError> locate(std::span<const uint8_t> key) const;
  // Whether every key from `first` to `last` (first <= last) locates
  // Inside, shown by the two alone; false when they cannot show it (a
  // bound their bytes or INTEGER values do not order, a one-key stretch).
  bool holds_between(std::span<const uint8_t> first, std::span<const uint8_t> last) const;
  bool whole_tree() const { return kind_ == Kind::Whole; }

 private:
  enum class Kind : uint8_t { Whole, Key, Prefix, Range };
  Kind kind_ = Kind::Whole;
  std::vector<uint8_t> start_;
  std::optional<std::vector<uint8_t>> upper_;
  std::vector<uint8_t> prefix_;    // Prefix: the encoded equalities
  std::vector<RangeBound> bounds_;  // on the key column after the prefix
  // Prefix: the key tag every bound's encoding starts with. A key whose
  // column after the prefix has it compares with the bounds as its bytes
  // compare with start_ and upper_.
  std::optional<uint8_t> bound_tag_;
  size_t prefix_columns_ = 0;
  size_t key_columns_ = 0;
};

}  // namespace dz::sql
