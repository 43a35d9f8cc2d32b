#include "sql/access/backward_tie_runs.hpp"

#include <algorithm>

#include "sql/access/leaf_walk.hpp"

namespace dz::sql {

namespace {

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

}  // namespace

Result<bool, SqlError> BackwardTieRuns::read_run_forward(ScanSource& source, storage::PageId root,
                                                         ScannedCells& counted, size_t target, const RowKey& row_key,
                                                         std::vector<std::vector<uint8_t>>& out) {
  if (!tail_reached_) {
    bool full = false;
    // Every entry from the run's first up to the tail lies in the range,
    // which the run's leading values decide.
    auto step = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
      if (!starts_with(key, run_) || std::equal(key.begin(), key.end(), tail_start_.begin(), tail_start_.end())) {
        return false;
      }
      if (after_ && std::equal(key.begin(), key.end(), after_->begin(), after_->end())) return true;
      if (out.size() >= target) {
        full = true;
        return false;
      }
      out.push_back(DZ_TRY(row_key(key, value)));
      after_.emplace(key.begin(), key.end());
      return true;
    };
    auto never = [](std::span<const uint8_t>) { return false; };
    const std::span<const uint8_t> from = after_ ? std::span<const uint8_t>(*after_) : std::span<const uint8_t>(run_);
    DZ_CHECK(walk_leaves_from(source, root, from, counted, false, true, never, step));
    if (full) return false;
    tail_reached_ = true;
  }
  while (!tail_.empty() && out.size() < target) {
    out.push_back(std::move(tail_.back()));
    tail_.pop_back();
  }
  return tail_.empty();
}

Result<void, SqlError> BackwardTieRuns::next(ScanSource& source, storage::PageId root, ScannedCells& counted,
                                             size_t want, const Position& at, const RowKey& row_key,
                                             std::vector<std::vector<uint8_t>>& out) {
  const size_t target = want > SIZE_MAX - out.size() ? SIZE_MAX : out.size() + want;
  while (!done_ && out.size() < target) {
    if (in_long_run_) {
      if (!DZ_TRY(read_run_forward(source, root, counted, target, row_key, out))) return {};
      // Entries below the run's leading values belong to the runs after it.
      below_ = std::move(run_);
      in_long_run_ = false;
      after_.reset();
      tail_reached_ = false;
      continue;
    }
    // The run being read backward: its leading values and what the batch
    // keeps of its entries, last first.
    std::vector<uint8_t> prefix;
    std::vector<std::vector<uint8_t>> run;
    bool long_run = false;
    bool full = false;
    auto close_run = [&] {
      out.insert(out.end(), std::make_move_iterator(run.rbegin()), std::make_move_iterator(run.rend()));
      run.clear();
    };
    auto step = [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
      const ScanRangePosition position = DZ_TRY(at(key));
      if (position == ScanRangePosition::Below) return false;
      if (position == ScanRangePosition::Above) return true;
      if (run.empty() || !starts_with(key, prefix)) {
        // The run before this entry is whole.
        close_run();
        if (out.size() >= target) {
          below_ = prefix;
          full = true;
          return false;
        }
        const size_t leading = DZ_TRY(leading_values_size(key, tied_));
        prefix.assign(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(leading));
      }
      run.push_back(DZ_TRY(row_key(key, value)));
      long_run = out.size() + run.size() > target;
      if (long_run) tail_start_.assign(key.begin(), key.end());
      return !long_run;
    };
    auto never = [](std::span<const uint8_t>) { return false; };
    DZ_CHECK(walk_leaves_backward(source, root, below_, counted, false, true, never, step));
    if (long_run) {
      // The batch keeps only the run's first entries: read them forward.
      run_ = std::move(prefix);
      tail_ = std::move(run);
      in_long_run_ = true;
      continue;
    }
    if (full) return {};
    close_run();
    done_ = true;
  }
  return {};
}

}  // namespace dz::sql
