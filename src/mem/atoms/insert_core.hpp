// The insert core every atom writer shares: preparing atoms outside the
// transaction (validation, embedding, payload text, times), writing their
// rows inside the caller's transaction (sealed under fresh per-atom keys in
// encrypted regions), provenance edges, and the bookkeeping after a commit.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/database.hpp"
#include "json/json_value.hpp"
#include "mem/atoms/atom_input.hpp"
#include "mem/atoms/next_atom_ids.hpp"
#include "mem/atoms/pending_atom_keys.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// Validates, embeds the text as a passage unless the atom brings its own
// vector, checks the vector against the region and serialises the payload.
// Touches no table. Requires: engine lock not held (the embedder may run).
Result<PreparedAtom, MemoryError> prepare_atom_insert(const RegionHandle& region, std::string_view name,
                                                      const AtomInput& atom, const CancelFlag& cancel);

// Inserts one prepared atom row inside the caller's open transaction; in an
// encrypted region it seals the atom, stores its key and lists the key in
// `pending`. Requires: for an encrypted region, the engine lock held and
// `pending` made with it.
Result<void, MemoryError> insert_atom(core::DatabaseHandle& db, sql::Connection& conn, const RegionHandle& region,
                                      int64_t id, const AtomInput& atom, PreparedAtom prepared,
                                      PendingAtomKeys& pending);

Result<void, MemoryError> insert_sealed_atom_row(sql::Connection& conn, std::string_view atom_table, int64_t id,
                                                 int64_t region_id, float importance, float confidence,
                                                 std::string_view kind, std::span<const uint8_t> sealed,
                                                 uint32_t key_slot, uint64_t key_gen, int64_t immutable,
                                                 const sql::Value& created_at, const sql::Value& expires_at);

// One derived_from edge from the new atom to each source (weight 1.0, the
// evidence on each); a source equal to the atom is a cycle.
Result<void, MemoryError> add_derived_from_edges(sql::Connection& conn, int64_t id, std::span<const int64_t> sources,
                                                 const json::JsonValue* evidence);

// One vector per atom, in input order: the atom's own, or one of a single
// embedder call for all atoms without one. Validates every atom first.
// Requires: engine lock not held.
Result<std::vector<std::vector<float>>, MemoryError> embed_atoms_batch(std::string_view name,
                                                                      const RegionHandle& region,
                                                                      std::span<const AtomInput> atoms,
                                                                      const CancelFlag& cancel);

// The rows a caller writes right after a batch's atom rows, in the same
// transaction, given the atoms' ids in input order.
using AfterAtomRows = std::function<Result<void, MemoryError>(std::span<const int64_t> ids)>;

// Reserves consecutive ids for the atoms through `reservation` and writes their
// rows inside the caller's transaction; an encrypted batch stores all keys
// in one batch of the key store. Then, unless the rows failed or the call
// was cancelled, runs `after_rows` (in an encrypted region while the key
// store still flushes the keys); its error counts after the flush's and the
// rows'. Returns the ids in input order. Requires: as insert_atom.
Result<std::vector<int64_t>, MemoryError> insert_atoms_batch(core::DatabaseHandle& db, sql::Connection& conn,
                                                             const RegionHandle& region,
                                                             std::span<const AtomInput> atoms,
                                                             std::span<const std::vector<float>> vectors,
                                                             PendingAtomKeys& pending, AtomIdReservation& reservation,
                                                             const CancelFlag& cancel, const AfterAtomRows& after_rows);
// The same with nothing written after the atom rows.
Result<std::vector<int64_t>, MemoryError> insert_atoms_batch(core::DatabaseHandle& db, sql::Connection& conn,
                                                             const RegionHandle& region,
                                                             std::span<const AtomInput> atoms,
                                                             std::span<const std::vector<float>> vectors,
                                                             PendingAtomKeys& pending, AtomIdReservation& reservation,
                                                             const CancelFlag& cancel);
// The same for a caller that does not tell the reservation of its commit.
Result<std::vector<int64_t>, MemoryError> insert_atoms_batch(core::DatabaseHandle& db, sql::Connection& conn,
                                                             const RegionHandle& region,
                                                             std::span<const AtomInput> atoms,
                                                             std::span<const std::vector<float>> vectors,
                                                             PendingAtomKeys& pending, const CancelFlag& cancel);

// Raises the attachment's highest-atom-id mark (never lowers it).
void raise_max_atom_id(const RegionHandle& region, int64_t id);

// After a committed write that added atoms to an encrypted region: counts
// the sealed write and re-stamps a current in-memory sealed index, whose
// search covers the new atoms by its exact tail. Nothing for a plaintext
// region. Requires: engine lock held (`guard`).
void note_sealed_write(MemoryEngine& engine, const RegionHandle& region, EngineLockGuard& guard);

// After a failed write that released the engine lock: a region found gone
// loses its attachment in this engine.
void drop_stale_attachment(MemoryEngine& engine, std::string_view name, int64_t region_id, const MemoryError& error);

// The default creation time: now.
sql::Value creation_time(const AtomInput& atom);

}  // namespace dz::mem
