// Remember and batch remember.
#include <string>

#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/insert_core.hpp"
#include "mem/atoms/next_atom_ids.hpp"
#include "mem/atoms/pending_atom_keys.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/recall/attachment_checks.hpp"

namespace dz::mem {

Result<int64_t, MemoryError> remember(MemoryEngine& engine, std::string_view region_name, const AtomInput& atom,
                                      std::span<const int64_t> sources, const json::JsonValue* evidence) {
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  DZ_CHECK(refuse_unsealed_evidence(region, name, evidence != nullptr && !sources.empty()));
  core::RegionPin pin = DZ_TRY(check_attached(engine, name, region, cancel));
  PreparedAtom prepared = DZ_TRY(prepare_atom_insert(region, name, atom, cancel));
  const std::vector<int64_t> sorted = sorted_ids(sources);
  auto conn = DZ_TRY(engine.connect());

  WriteLocks locks(engine, region.encrypted(), true);
  PendingAtomKeys pending(locks.guard(), 1);
  AtomIdReservation ids(db);
  auto outcome = write_transaction(*conn, [&]() -> Result<int64_t, MemoryError> {
    DZ_CHECK(check_cancel(cancel));
    DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
    DZ_CHECK(require_live_atoms(*conn, db, region, name, sorted));
    const int64_t id = DZ_TRY(ids.reserve(*conn, 1));
    DZ_CHECK(insert_atom(db, *conn, region, id, atom, std::move(prepared), pending));
    DZ_CHECK(add_derived_from_edges(*conn, id, sorted, evidence));
    DZ_CHECK(check_cancel(cancel));
    return id;
  });
  if (outcome) ids.committed();
  outcome = settle_pending_atom_keys(std::move(outcome), pending);
  if (outcome) {
    raise_max_atom_id(region, *outcome);
    if (locks.guard()) note_sealed_write(engine, region, *locks.guard());
  }
  locks.release();
  if (!outcome) drop_stale_attachment(engine, name, region.region_id, outcome.error());
  return outcome;
}

Result<std::vector<int64_t>, MemoryError> remember_batch(MemoryEngine& engine, std::string_view region_name,
                                                         std::span<const AtomInput> atoms) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  if (atoms.empty()) return std::vector<int64_t>{};
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  core::RegionPin pin = DZ_TRY(check_attached(engine, name, region, cancel));
  std::vector<std::vector<float>> vectors = DZ_TRY(embed_atoms_batch(name, region, atoms, cancel));
  auto conn = DZ_TRY(engine.connect());

  // Memory writers queue on the write lock rather than fail at BEGIN.
  WriteLocks locks(engine, region.encrypted(), true);
  PendingAtomKeys pending(locks.guard(), atoms.size());
  AtomIdReservation reservation(db);
  auto outcome = write_transaction(*conn, [&]() -> Result<std::vector<int64_t>, MemoryError> {
    DZ_CHECK(check_cancel(cancel));
    DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
    std::vector<int64_t> ids =
        DZ_TRY(insert_atoms_batch(db, *conn, region, atoms, vectors, pending, reservation, cancel));
    DZ_CHECK(check_cancel(cancel));
    return ids;
  });
  if (outcome) reservation.committed();
  outcome = settle_pending_atom_keys(std::move(outcome), pending);
  if (outcome && !outcome->empty()) {
    raise_max_atom_id(region, outcome->back());
    if (locks.guard()) note_sealed_write(engine, region, *locks.guard());
  }
  locks.release();
  if (!outcome) drop_stale_attachment(engine, name, region.region_id, outcome.error());
  return outcome;
}

}  // namespace dz::mem
