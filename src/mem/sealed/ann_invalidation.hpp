// Called before a write changes an encrypted region's atoms: the region's
// sealed nearest-neighbour index must not outlive the rows it covers.
#pragma once

#include "base/result.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// Removes the region's persisted sealed segment (key erased, table dropped,
// record deleted), then drops the in-memory index (destroyed after the
// engine lock is released). On failure the index stays and the writer must
// not change its rows. Requires: engine lock held (`guard`); `conn` has no
// explicit transaction open.
Result<void, MemoryError> invalidate_sealed_ann_segment(MemoryEngine& engine, sql::Connection& conn,
                                                        const RegionHandle& region, EngineLockGuard& guard);

}  // namespace dz::mem
