// Process-wide counts of the work the fused top-k and key-end roads do, so
// that tests can bound it. Relaxed atomics: they order nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace dz::sql {

struct FusedCounters {
  // Entries whose ORDER BY values the top-k scan built as values: those
  // that entered its heap and those whose cells could not be compared in
  // place.
  std::atomic<uint64_t> topk_sort_values{0};
  // Rows the top-k scan decoded whole for its output.
  std::atomic<uint64_t> topk_rows_decoded{0};
  // Entries whose pushed-down filter the top-k scan tested: once its heap
  // is full, only those that may sort before its greatest kept entry.
  std::atomic<uint64_t> topk_filter_tests{0};
};

inline FusedCounters& fused_counters() {
  static FusedCounters counters;
  return counters;
}

}  // namespace dz::sql
