// EXPLAIN ANALYZE's measurement of its inner statement's run: the elapsed
// monotonic time, the table entries the run's scans visited (counted in a
// scope cell registered for the run, on every thread that scans for it) and
// the rows it produced or affected, appended to the plan's top line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "sql/exec/execution_result.hpp"
#include "txn/scope_cells.hpp"

namespace dz::sql {

struct AnalyzeStats {
  std::optional<uint64_t> scanned;  // none when the run visited no entry
  uint64_t seconds = 0;
  uint32_t nanos = 0;
  uint64_t emitted = 0;
};

// Holds the registered cell; the cell is unregistered when the probe is
// finished or dropped, whichever way the run ends.
class AnalyzeProbe {
 public:
  explicit AnalyzeProbe(txn::ScopeCellGuard cell)
      : cell_(std::move(cell)), start_(std::chrono::steady_clock::now()) {}

  AnalyzeStats finish(const ExecutionResult& inner) &&;

 private:
  txn::ScopeCellGuard cell_;
  std::chrono::steady_clock::time_point start_;
};

// Appends " (actual time=...ms [scanned=N ]emitted=M)" to the first value of
// the plan's first row when that value is TEXT; anything else is left as is.
void append_analyze_suffix(ExecutionResult& plan, const AnalyzeStats& stats);

}  // namespace dz::sql
