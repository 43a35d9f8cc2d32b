// Process-wide counts of the compiled fast paths taken, so that tests can
// tell which road answered a statement. Relaxed atomics: they order nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace dz::sql {

struct CompiledCounters {
  std::atomic<uint64_t> compiles{0};  // statements compiled (once per schema generation and cache entry)
  std::atomic<uint64_t> result_cache_hits{0};
  std::atomic<uint64_t> result_cache_stores{0};
  std::atomic<uint64_t> key_lookups{0};      // compiled scans answered by one primary-key lookup
  std::atomic<uint64_t> planned_scans{0};    // compiled scans over a planned access path
  std::atomic<uint64_t> scan_paths_planned{0};  // of those, paths the planner chose afresh
  std::atomic<uint64_t> scan_paths_reused{0};   // of those, paths rebuilt from a choice kept for the values' shape
  std::atomic<uint64_t> covering_scans{0};   // index-only scans of a compiled scan
  std::atomic<uint64_t> direct_covering_scans{0};  // of those, writing the SELECT list straight from the entries
  std::atomic<uint64_t> join_runs{0};
  std::atomic<uint64_t> integer_probes{0};   // joins answered through an integer key map
  std::atomic<uint64_t> projected_joins{0};  // compiled joins whose last join built only the values read
  std::atomic<uint64_t> driving_filters{0};  // compiled joins whose driving read applied leading WHERE conjuncts
  std::atomic<uint64_t> join_cache_builds{0};  // inner tables read whole, one per join
  std::atomic<uint64_t> join_probes{0};  // inner tables read by key for the left side's values
  std::atomic<uint64_t> join_group_folds{0};  // grouped joins folded into their groups without joined rows
  std::atomic<uint64_t> join_group_walks{0};  // of those, folded entry by entry from the driving table's walk
  std::atomic<uint64_t> join_entry_counts{0};  // of those, folded from the counts of the inner tree's entries
  std::atomic<uint64_t> join_key_tables{0};  // key tables compiled joins built, kept or for one run
  std::atomic<uint64_t> compound_runs{0};
  std::atomic<uint64_t> compound_cache_builds{0};
  std::atomic<uint64_t> general_runs{0};     // compiled statements run by the general executor
  std::atomic<uint64_t> subquery_folds{0};   // statements run with their uncorrelated subqueries' answers folded in
  std::atomic<uint64_t> subquery_scans{0};   // of those subqueries, the ones a compiled scan answered
  std::atomic<uint64_t> answer_parameter_scans{0};  // of those statements, read by a scan taking the answers as parameters
  std::atomic<uint64_t> correlated_runs{0};  // statements whose subqueries read the outer row, answered by a kept plan
  std::atomic<uint64_t> insert_runs{0};      // compiled INSERTs run through their plan
  std::atomic<uint64_t> update_key_runs{0};  // compiled UPDATEs of one row by its key
  std::atomic<uint64_t> update_range_runs{0};  // compiled UPDATEs of a key range patched in place
  std::atomic<uint64_t> delete_key_runs{0};  // compiled DELETEs of one row by its key
  std::atomic<uint64_t> write_general_runs{0};  // compiled writes handed to the general executor
};

CompiledCounters& compiled_counters();

inline void count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace dz::sql
