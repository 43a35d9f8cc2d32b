// The residual WHERE of an ANN top-k (the conjuncts the index search could
// not take) as each hit tests it. When the whole condition is one a
// pushed-down scan filter answers exactly and without raising (comparisons
// of a column with a constant or parameter, BETWEENs, IS [NOT] NULL tests
// and ORs of those, joined by AND), it is tested on the stored entry before
// the row is decoded, and the columns only it reads are never decoded;
// otherwise the general evaluator tests the decoded row.
#pragma once

#include <optional>
#include <span>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/eval/session.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

class AnnResidual {
 public:
  // `where` may be null (no residual); it and `table` outlive the object.
  // Parameters are read from the statement's thread parameters.
  AnnResidual(const Expr* where, const TableSchema& table, const CancelFlag* cancel);

  // Whether the condition is answered from stored bytes.
  bool native() const { return filter_.has_value(); }

  // The condition on a stored entry: its answer when native, else true (the
  // decoded row is tested by `row_passes`). Call it before decoding. The
  // entries it rejects are counted as the scans' pushed-down filters count
  // theirs.
  Result<bool, SqlError> stored_passes(std::span<const uint8_t> key, std::span<const uint8_t> value) const {
    if (!filter_) return true;
    const bool passes = DZ_TRY(scan_filter_passes(*filter_, key, value));
    if (!passes) rejected_.add();
    return passes;
  }

  // As stored_passes, reading the entry through `walk`, which then goes on
  // to find the hit's other cells without walking the row again.
  Result<bool, SqlError> stored_passes(std::span<const uint8_t> key, RowSlotWalk& walk) const {
    const bool passes = DZ_TRY(stored_test(key, walk));
    if (!passes) count_rejection();
    return passes;
  }

  // As stored_passes without counting a rejection: safe on several threads
  // at once, for reads made ahead of the hit's turn, whose rejection is
  // counted (`count_rejection`) only when the hit's turn comes.
  Result<bool, SqlError> stored_test(std::span<const uint8_t> key, RowSlotWalk& walk) const {
    if (!filter_) return true;
    return scan_filter_passes(*filter_, key, walk);
  }
  // stored_test answered without the entry's key where the stored row
  // alone tells: 1 passes, 0 fails, -1 when only stored_test can tell (a
  // key column's term, or a cell the in-place test leaves to it). Lets a
  // read that rarely needs the key build it only then.
  int stored_test_without_key(RowSlotWalk& walk) const { return filter_ ? scan_filter_in_place(*filter_, walk) : 1; }
  void count_rejection() const { rejected_.add(); }

  // The condition on the decoded row: true when native (the stored entry
  // was tested) or when there is none.
  Result<bool, SqlError> row_passes(const Row& row) const;

 private:
  const Expr* where_;
  std::optional<ScanFilter> filter_;
  EvalSession session_;
  mutable RejectedEntries rejected_;
};

}  // namespace dz::sql
