// Freezing an encrypted region's nearest-neighbour index into a persisted
// sealed segment: the live atoms' embeddings are opened, indexed and
// serialised with the region's content fingerprint, the build configuration
// hash and the kind dictionary, then sealed under a fresh segment key that
// lives in an erasable slot of the atom key store (wrapped under the
// region's atom wrap key). Erasing that slot makes the segment unreadable,
// so a segment never outlives the erasure of the atoms it was built from.
#pragma once

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// Replaces the region's segment (the previous one is invalidated first). On
// a failure after that, the region ends with no segment: the new key is
// erased (or owed to the next erasing operation) and the new table and
// record are removed.
// Takes the memory write lock for the call.
// Requires: engine lock held through `guard` for the whole call, memory
// write lock not held; `region`
// encrypted, resolved and revalidated; `conn` has no explicit transaction.
Result<sql::AnnSegmentManifest, MemoryError> persist_ann_index_sealed(core::DatabaseHandle& db,
                                                                      sql::Connection& conn,
                                                                      const RegionHandle& region,
                                                                      EngineLockGuard& guard,
                                                                      const CancelFlag& cancel);

// Replaces the named table with the blob in chunks of 1 MiB (and the count
// row) in one write transaction.
Result<void, MemoryError> write_annseg_table(core::DatabaseHandle& db, std::string_view table,
                                             std::span<const uint8_t> sealed);

// Tests only: runs after the new segment key is stored and before the
// segment table is written, so a test can fail the write there.
void set_annseg_seal_hook_for_testing(Result<void, MemoryError> (*hook)());

}  // namespace dz::mem
