// The erasing half of every forget of an encrypted region (the engine's
// forget, the cascading forget, the maintenance forget), after its checks.
// The order is what makes it an erasure: the region's persisted sealed
// segment is retired first (it holds embeddings of the atoms), then the
// per-atom keys are destroyed (read back and flushed by the key store), and
// only then are the rows deleted, in one batch no cancellation interrupts.
// A crash or failure after the keys went leaves rows that can never be
// opened again; forgetting the same ids again deletes them. The key store's
// second flush (the copies that did not hold the keys) overlaps the rows'
// deletion: once its first is done, no key can come back.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/erasure_receipt.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// `AtomInUse` naming the first bound atom a reader holds, in binding order.
Result<void, MemoryError> refuse_atoms_in_use(core::DatabaseHandle& db, std::span<const KeyBinding> bindings);

// Segment invalidation, key destruction, then the rows of the bound atoms
// with their dependants in one recovery batch. The receipt's slots are every
// slot turned into a tombstone now, and every slot an earlier, interrupted
// forget already turned into a tombstone above the binding's generation
// (reported as its generation and the next), so that a repeated forget still
// names every key of the rows it deletes; a slot that holds another atom's
// live key is left alone and not reported. The rows' deletion starts once the
// copies that held the keys are tombstones and flushed, while the siblings'
// flush goes on; the call returns after both. `bindings` are those of the
// region's rows, as read under the locks held.
// Requires: engine lock (`guard`) and memory write lock held; `conn` has no
// explicit transaction open.
Result<ForgetOutcome, MemoryError> erase_sealed_atoms(core::DatabaseHandle& db, sql::Connection& conn,
                                                      int64_t region_id, std::string_view atom_table,
                                                      std::span<const KeyBinding> bindings,
                                                      bool with_similarity_policies, bool with_similarity_edges,
                                                      EngineLockGuard& guard);

}  // namespace dz::mem
