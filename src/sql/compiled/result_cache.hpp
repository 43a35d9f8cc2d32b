// The one-entry result cache of a compiled SELECT: the last result with the
// parameter values and snapshot generation that produced it. A hit needs
// the same generation and identical parameters (kind and bits: 1 and 1.0,
// 0.0 and -0.0 differ). Only small results are kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "sql/exec/execution_result.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

inline constexpr size_t kResultCacheMaxRows = 2340;
inline constexpr uint64_t kResultCacheBudget = 131072;

class SelectResultCache {
 public:
  // A copy of the cached result when it answers this run.
  std::optional<QueryResult> lookup(uint64_t generation, std::span<const Value> params) const;
  // Keeps the result unless it is too large (then no result of that
  // generation is tried again).
  void store(uint64_t generation, std::span<const Value> params, const QueryResult& result);

  uint64_t refused_generation() const { return refused_generation_.load(std::memory_order_relaxed); }

 private:
  // Rewritten in place by each store, so that results of one shape reuse
  // its storage; `complete` is false while a store fills it.
  struct Entry {
    std::vector<Value> params;
    QueryResult result;
    uint64_t generation = 0;
    bool complete = false;
  };

  mutable std::shared_mutex lock_;
  std::unique_ptr<Entry> entry_;
  std::atomic<uint64_t> refused_generation_{UINT64_MAX};
};

// Whether a result with these parameters fits the cache's limits.
bool result_fits_cache(std::span<const Value> params, const QueryResult& result);

}  // namespace dz::sql
