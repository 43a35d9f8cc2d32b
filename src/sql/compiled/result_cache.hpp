// The one-entry result cache of a compiled SELECT: the last result with the
// parameter values and snapshot generation that produced it. A hit needs
// the same generation and identical parameters (kind and bits: 1 and 1.0,
// 0.0 and -0.0 differ). Only small results are kept.
//
// Keeping a result costs a copy of it, which only pays when a later run
// repeats its parameters within its generation. After a run of stores that
// no run ever hit, a result is kept only by a run that repeats the one
// before it (same generation, same parameters' hash): a statement whose
// parameters change with every run then copies nothing, and one that
// starts repeating is kept at its first repeat and served from the next,
// which brings back keeping every result.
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
// Stores in a row without a hit after which only repeats are kept.
inline constexpr uint32_t kResultCacheUnhitStores = 32;

class SelectResultCache {
 public:
  // A copy of the cached result when it answers this run.
  std::optional<QueryResult> lookup(uint64_t generation, std::span<const Value> params) const;
  // Keeps the result unless it is too large (then no result of that
  // generation is tried again) or, after stores that were never hit, the
  // run does not repeat the one before it. Whether it was kept.
  bool store(uint64_t generation, std::span<const Value> params, const QueryResult& result);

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

  // Whether a store should copy this run's result: always while stores
  // get hits, else only when the run repeats the previous one.
  bool worth_keeping(uint64_t generation, std::span<const Value> params);

  mutable std::shared_mutex lock_;
  std::unique_ptr<Entry> entry_;
  std::atomic<uint64_t> refused_generation_{UINT64_MAX};
  mutable std::atomic<uint32_t> unhit_stores_{0};  // stores since the last hit
  std::atomic<uint64_t> last_run_{0};              // the previous unkept run's hash
};

// Whether a result with these parameters fits the cache's limits.
bool result_fits_cache(std::span<const Value> params, const QueryResult& result);

}  // namespace dz::sql
