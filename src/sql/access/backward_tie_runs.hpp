// The entries of an index range read backward for a descending ORDER BY
// whose ties, entries that agree on the first `tied` key values, come as a
// sort of the forward read keeps them: each run of ties in forward key
// order. Entries are handed on a batch at a time. A run is read backward
// and turned while it is no longer than the batch still needs; a longer one
// is read forward from its first entry up to the entries already read from
// its end, so a LIMIT that ends inside a long run reads only the entries it
// keeps there, and every entry is read once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/access/index_scan.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/types/sql_error.hpp"
#include "storage/page_id.hpp"

namespace dz::sql {

class BackwardTieRuns {
 public:
  // Where an entry lies against the range: Below ends the walk (also for an
  // entry past the range's equality prefix), Above is stepped over.
  using Position = std::function<Result<ScanRangePosition, SqlError>(std::span<const uint8_t> key)>;
  // What a batch keeps of an entry (its row key).
  using RowKey =
      std::function<Result<std::vector<uint8_t>, SqlError>(std::span<const uint8_t> key, std::span<const uint8_t> value)>;

  // `upper`: the walk starts at the last key below it (none: the tree's last).
  BackwardTieRuns(size_t tied, std::optional<std::vector<uint8_t>> upper) : tied_(tied), below_(std::move(upper)) {}

  // Appends what `row_key` keeps of the next `want` entries in order to
  // `out` (fewer at the range's end) from the tree of `root`.
  Result<void, SqlError> next(ScanSource& source, storage::PageId root, ScannedCells& counted, size_t want,
                              const Position& at, const RowKey& row_key, std::vector<std::vector<uint8_t>>& out);
  // Whether the range's last entry was handed on.
  bool done() const { return done_; }

 private:
  // The long run's entries forward up to those read from its end, into
  // `out` up to `target`; false when the batch filled first.
  Result<bool, SqlError> read_run_forward(ScanSource& source, storage::PageId root, ScannedCells& counted,
                                          size_t target, const RowKey& row_key,
                                          std::vector<std::vector<uint8_t>>& out);

  size_t tied_;
  std::optional<std::vector<uint8_t>> below_;  // the backward walk goes on under this key
  // A long run: its leading values, the last of its entries handed on, and
  // what was kept of the entries read from its end (last first) with the
  // key of the first of them.
  bool in_long_run_ = false;
  std::vector<uint8_t> run_;
  std::optional<std::vector<uint8_t>> after_;
  std::vector<std::vector<uint8_t>> tail_;
  std::vector<uint8_t> tail_start_;
  bool tail_reached_ = false;
  bool done_ = false;
};

}  // namespace dz::sql
