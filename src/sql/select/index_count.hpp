// COUNT(*) under a WHERE that an index answers completely: the matching
// index entries are counted from their keys alone, without reading a table
// row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

// True when `path` is an index scan that applies every conjunct of `where`
// itself: equalities on exactly its equality-bound columns, and range
// comparisons (or a BETWEEN, as its two comparisons) on the next index column (or on the single primary key when
// the equalities fix every column of a non-unique index), as many as the
// path's bounds.
bool index_scan_covers_where(const TableSchema& table, const Expr& where, const AccessPath& path);

// What the counter holds while it walks an index from its first candidate.
class IndexCountState {
 public:
  explicit IndexCountState(const path::IndexScan& scan);
  // Counts the entry or not; false ends the walk.
  bool count_index_entry(std::span<const uint8_t> key);
  // Whether every entry from `first` to `last` (first <= last, neither
  // before start()) is one count_index_entry counts.
  bool holds_between(std::span<const uint8_t> first, std::span<const uint8_t> last) const;
  // Entries counted elsewhere (a leaf's run of them), as that many
  // count_index_entry calls that counted them would.
  void add_counted(uint64_t n) { count_ += n; }
  uint64_t count() const { return count_; }
  // Where the walk begins: the equality prefix and the highest lower bound.
  const std::vector<uint8_t>& start() const { return start_; }
  // The key every counted entry is below in byte order (none: the tree's
  // end), where a count searches a leaf for the last one.
  std::optional<std::span<const uint8_t>> end() const {
    return end_ ? std::optional<std::span<const uint8_t>>(*end_) : std::nullopt;
  }

 private:
  enum class Entry : uint8_t { Counted, Skipped, Past };
  Entry judge(std::span<const uint8_t> key) const;

  struct UpperBound {
    std::vector<uint8_t> bytes;
    bool inclusive = false;
  };
  std::vector<uint8_t> prefix_;
  std::vector<uint8_t> start_;
  bool ranged_ = false;
  std::vector<std::vector<uint8_t>> exclusive_lower_;
  std::vector<UpperBound> upper_;
  std::optional<std::vector<uint8_t>> end_;
  uint64_t count_ = 0;
};

// One row of COUNT(*) values (one per item, all COUNT(*)) counted from the
// index of the planned path, cut by OFFSET and LIMIT; nothing when the
// statement is not of that shape or the index does not answer its WHERE.
Result<std::optional<QueryResult>, SqlError> execute_index_count(txn::ReadTxn& txn, const SelectStmt& stmt,
                                                                 const TableSchema& table);

}  // namespace dz::sql
