// Checks that guard every operation writing or ranking atoms: the region is
// still attached and unchanged (then pinned), a vector fits the region, and
// the atoms an operation depends on are live.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/pins.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// Revalidates the region under the engine lock and pins it, so that it
// cannot be dropped or forgotten until the pin is released; a region found
// gone loses its attachment. Requires: engine lock not held.
Result<core::RegionPin, MemoryError> check_attached(MemoryEngine& engine, std::string_view name,
                                                    const RegionHandle& handle, const CancelFlag& cancel);

// The vector has exactly the region's dimension (checked first) and only
// finite components. `label`: "passage", "query", "stored".
Result<void, MemoryError> check_embedding_finite(std::string_view name, uint16_t dim, std::span<const float> vector,
                                                 std::string_view label);

// Every id names an unexpired atom of the region (with a live key in an
// encrypted region); else "atom {} is not live in region '{}'" for the first
// id, in the given order, that does not. An empty list runs no query.
Result<void, MemoryError> require_live_atoms(sql::Connection& conn, core::DatabaseHandle& db,
                                             const RegionHandle& handle, std::string_view name,
                                             std::span<const int64_t> ids);

// In an encrypted region, checks that every candidate is live (in batches of
// 256 ascending ids) and pins them, so that none can be forgotten while user
// code (a reranker, the MMR selection) looks at them. No guard for a
// plaintext region or no ids. Requires: engine lock not held.
Result<std::optional<core::AtomPinGuard>, MemoryError> pin_rerank_candidates(MemoryEngine& engine,
                                                                             std::string_view name,
                                                                             const RegionHandle& handle,
                                                                             std::span<const int64_t> ids);

}  // namespace dz::mem
