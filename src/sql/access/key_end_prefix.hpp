// MIN and MAX of a column that follows an equality prefix in a tree: the
// column's values under the prefix come in key order, so the smallest is at
// the front of the prefix's range and the largest at its back. Over an
// index whose every column the prefix fixes, the column may be the row key
// each entry ends with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/access/access_path.hpp"

namespace dz::sql {

// The range of one tree that a WHERE's path reaches, the column read just
// after its prefix.
struct PrefixEnd {
  std::string tree;
  std::vector<uint8_t> prefix;     // the encoded equalities
  std::vector<RangeBound> bounds;  // on the column after the prefix
  size_t eq_count = 0;
  size_t range_columns = 0;        // key columns an entry's key holds
  size_t index_key_columns = 0;    // 0: the table's own tree, whose entries are its rows
  bool unique = false;
  // Every entry in range names a row that passes the WHERE.
  bool exact = false;
};

// The range for MIN/MAX of `column` under `where`, when its path (the one
// `plan_access_path` gives `where` without inverted indexes) fixes the
// columns before `column` in its tree and every conjunct compares a column
// with a constant: a condition that can fail on a row is left to the road
// that tests every row of the range.
std::optional<PrefixEnd> plan_prefix_end(const TableSchema& table, size_t column, const Expr& where,
                                         const AccessPath& path);

}  // namespace dz::sql
