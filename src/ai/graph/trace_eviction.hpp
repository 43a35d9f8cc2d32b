// Which recorded LLM calls ("llm_trace" atoms) a trace eviction removes: the
// oldest beyond a count, those recorded before a cutoff, or the oldest
// beyond a cumulative cost counted from the newest. Selection only; the
// caller forgets the selected atoms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mem/atoms/atom_records.hpp"

namespace dz::ai {

struct TraceEvictionPolicy {
  enum class Kind : uint8_t { KeepLastN = 0, ByAge = 1, ByTotalCost = 2 };
  Kind kind = Kind::KeepLastN;
  uint64_t n = 0;                 // KeepLastN
  int64_t older_than_micros = 0;  // ByAge
  double max_cost_usd = 0.0;      // ByTotalCost

  static TraceEvictionPolicy keep_last_n(uint64_t n) { return {Kind::KeepLastN, n, 0, 0.0}; }
  static TraceEvictionPolicy by_age(int64_t older_than_micros) { return {Kind::ByAge, 0, older_than_micros, 0.0}; }
  // None for a NaN, infinite or negative maximum (-0.0 is a valid zero): a
  // NaN would select every trace, and a negative one every trace with it.
  static std::optional<TraceEvictionPolicy> by_total_cost(double max_cost_usd);
};

// The ids to forget among `traces` (live trace atoms in ascending id order):
// ascending for KeepLastN and ByAge, newest first for ByTotalCost. A payload
// whose "recorded_at_micros" or "cost_usd" does not read as a number counts
// as 0.
std::vector<int64_t> select_traces_to_evict(const TraceEvictionPolicy& policy,
                                            std::span<const mem::AtomHit> traces, int64_t now_micros);

}  // namespace dz::ai
