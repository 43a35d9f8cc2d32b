// Forgetting atoms of an attached region for good. In an encrypted region
// the atoms' keys are destroyed before their rows go (see sealed_erasure),
// so the sealed blobs can never be opened again; a plaintext region's rows
// are deleted in one transaction. Either way the caller gets a receipt.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/erasure_receipt.hpp"

namespace dz::mem {

// Forgets the atoms of `ids` (order kept, duplicates allowed, ids not in
// the region ignored). Unless `force`, immutable atoms are skipped and
// reported ascending. The region must be attached in this engine.
// Requires: neither the engine lock nor the memory write lock held.
Result<ErasureReceipt, MemoryError> forget(MemoryEngine& engine, std::string_view region, std::span<const int64_t> ids,
                                           bool force);

// The core, for a region the caller resolved (`name` lowercase) and a
// non-empty id list; revalidates the handle itself. Order in an encrypted
// region: key bindings, in-use check, last cancellation point, segment
// invalidation, key destruction, row deletion, cache drop.
// Requires: neither the engine lock nor the memory write lock held.
Result<ForgetOutcome, MemoryError> forget_atoms(MemoryEngine& engine, std::string_view name,
                                                const RegionHandle& region, std::span<const int64_t> ids,
                                                const CancelFlag& cancel);

}  // namespace dz::mem
