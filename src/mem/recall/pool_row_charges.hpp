// What a plaintext pool read whole charges a rows-read limit per row (its
// kind, text and payload), so that a narrow pool, which reads none of them
// for most rows, can charge the very same amounts in the same order: a
// request's budget then ends where the whole pool leaves it, and runs out at
// the same row with the same error. The sizes are kept by atom id while the
// region's atom table stays in one state; they are sizes only, no content.
#pragma once

#include <span>
#include <string>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/recall/opened_atom.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"

namespace dz::mem {

// Charges the innermost rows-read limit for every candidate of a narrow pool
// read while the atom table was in `pool_state`, in pool order, as reading
// the pool whole charges them. Sizes not kept for that state are read first,
// outside every read budget (taken over from the previous state where its
// rows are provably unchanged). False, with nothing charged, when the table has
// left that state (the caller reads the pool whole).
// Requires: engine lock not held; a rows-read limit open.
Result<bool, MemoryError> charge_narrow_pool_rows(MemoryEngine& engine, const std::string& name,
                                                  const RegionHandle& region, const AtomTableState& pool_state,
                                                  std::span<const NarrowCandidate> candidates, const CancelFlag& cancel);

// How many rows' sizes the region's charges of the atom table's current
// kept state have read (0 when none are kept): a write's cost to the next
// recall, counted.
uint64_t narrow_pool_rows_sized(core::DatabaseHandle& db, const RegionHandle& region);

}  // namespace dz::mem
