// Getting a sealed index that describes the region as it is now: reuse the
// held cache when it is still current, else load the persisted segment, else
// (no segment, or a refused one, which is invalidated first) rebuild from a
// scan of the rows. Loads and rebuilds run under the holder's write lock,
// outside the thread's SQL read budget (they serve every later recall);
// the caller searches under the read lock that acquisition leaves taken.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// The holder read-locked, and the cache to search (null: no hits).
struct AcquiredSealedCache {
  std::shared_lock<std::shared_mutex> lock;
  const SealedRegionCache* cache = nullptr;
};

// `counter` is the sealed write counter and `high_water` the region's atom
// id high-water mark, both read when the window began; `counts_terms`
// whether the recall scores the query's words (a loaded segment's store then
// counts its texts' words during the load).
// Requires: engine lock held (through `guard`); no holder lock held.
Result<AcquiredSealedCache, MemoryError> acquire_sealed_cache(MemoryEngine& engine, const RegionHandle& region,
                                                              sql::Connection& conn, EngineLockGuard& guard,
                                                              const SealedWriteCounter& counter, int64_t high_water,
                                                              bool counts_terms, const CancelFlag& cancel);

// A cache over every live row of the region; none when it has no live row.
// Fails with "atom table '{}' changed while its sealed ANN cache was built;
// retry recall" when `state` no longer holds after the build.
Result<std::unique_ptr<SealedRegionCache>, MemoryError> rebuild_sealed_cache(const RegionHandle& region,
                                                                             sql::Connection& conn,
                                                                             core::DatabaseHandle& db,
                                                                             const SealedWriteCounter& counter,
                                                                             const AtomTableState& state,
                                                                             const CancelFlag& cancel);

}  // namespace dz::mem
