#pragma once
// The steps of storing atoms with their outgoing edges inside a write
// transaction the caller holds, shared by remember_linked_batch and the
// writers that add more to the same transaction.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/insert_core.hpp"
#include "mem/atoms/next_atom_ids.hpp"
#include "mem/atoms/pending_atom_keys.hpp"

namespace dz::mem {

// Whether every edge's destination in the batch is live, in one read
// before the transaction writes anything. What is live then stays live to
// the commit: the transaction only adds rows. Any failure (a dead end, an
// error) answers false: the edges are then checked one by one, so that
// those before the failing one are written and the failure reported is the
// one that edge meets.
bool all_linked_ends_live(sql::Connection& conn, core::DatabaseHandle& db, const RegionHandle& region,
                          std::string_view name, std::span<const LinkedInput> atoms);

// Inserts the atom under an id the caller reserved in this transaction and
// writes its edges. An edge whose checks fail ends the edges and is
// reported beside the id; a failed write fails the whole. `ends_live`:
// every destination is known live.
Result<LinkedAtom, MemoryError> insert_linked_at(core::DatabaseHandle& db, sql::Connection& conn,
                                                 const RegionHandle& region, std::string_view name, int64_t id,
                                                 const AtomInput& atom, PreparedAtom prepared,
                                                 std::span<const EdgeTo> edges, PendingAtomKeys& pending,
                                                 bool ends_live, const CancelFlag& cancel);

// Atoms prepared (validated, embedded) in order before any lock is taken,
// up to the first that fails; that failure beside them.
struct PreparedRun {
  std::vector<PreparedAtom> atoms;
  std::optional<MemoryError> unprepared;
};
PreparedRun prepare_in_order(const RegionHandle& region, std::string_view name, std::span<const AtomInput> atoms,
                             const CancelFlag& cancel);
PreparedRun prepare_in_order(const RegionHandle& region, std::string_view name, std::span<const LinkedInput> atoms,
                             const CancelFlag& cancel);

// What remember_linked_prefix wrote: the atoms stored (as
// remember_linked_batch reports them), and the failure of the first atom
// that could not be prepared (validated, embedded), before which it stopped.
struct LinkedPrefix {
  std::vector<LinkedAtom> stored;
  std::optional<MemoryError> unprepared;
};

// remember_linked_batch of the atoms before the first that cannot be
// prepared, as separate writes would leave them when the later ones fail
// first thing; that failure comes back beside them, and is the error when
// the first atom fails.
Result<LinkedPrefix, MemoryError> remember_linked_prefix(MemoryEngine& engine, std::string_view region_name,
                                                         std::span<const LinkedInput> atoms);

}  // namespace dz::mem
