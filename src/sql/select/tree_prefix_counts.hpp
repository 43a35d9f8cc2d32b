// How many entries of a stored tree begin with each of a list of key
// prefixes, counted from the entries' keys alone: what answers a keyed
// EXISTS or COUNT(*) subquery whose only condition ties a column leading a
// tree to the outer row, without reading an inner row. An entry test
// counts only the entries whose keys pass a condition as well (an EXISTS
// bounding the primary key its index entries hold).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

class ScanSource;

// A condition an entry must pass to count, beside beginning with its
// prefix, told by the entry's key alone or by the row it stands for.
class TreeEntryTest {
 public:
  enum class Verdict : uint8_t { Counts, Skipped, PastPrefix };

  virtual ~TreeEntryTest() = default;
  // Where the walk of `prefix` starts: `prefix` followed by what the first
  // entry that can pass is at least; the prefix alone when nothing tells.
  virtual void start(std::span<const uint8_t> prefix, std::vector<uint8_t>& out) const = 0;
  // Whether the entry counts, or neither it nor any later one of its
  // prefix can; `source` is the walk's, for a test that reads the row.
  virtual Result<Verdict, SqlError> verdict(std::span<const uint8_t> key, ScanSource& source) = 0;
  // Whether `verdict` reads through the source, which leaves the page the
  // walk holds invalid: the walk then fetches its leaf again.
  virtual bool reads_rows() const { return false; }
};

// Appends to `counts`, per prefix, the entries of `tree` whose key begins
// with it and passes `test` (when given), counting no further than `most`
// (1: whether one exists). Every entry visited counts as scanned. Requires
// prefixes in key order, each above the one before, none a prefix of
// another (encoded values).
using TreePrefixCounts = std::function<Result<void, SqlError>(
    std::string_view tree, std::span<const std::span<const uint8_t>> prefixes, uint64_t most,
    TreeEntryTest* test, std::vector<uint64_t>& counts)>;

// The counts as `txn`'s own snapshot (ReadTxn) or transaction (WriteTxn)
// sees the tree.
template <class Txn>
TreePrefixCounts tree_prefix_counts_of(Txn& txn);

}  // namespace dz::sql
