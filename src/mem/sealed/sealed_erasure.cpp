#include "mem/sealed/sealed_erasure.hpp"

#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "core/atom_key_erasure.hpp"
#include "mem/annseg/annseg_record.hpp"
#include "mem/sealed/atom_deletion.hpp"
#include "mem/sealed/erasure_records.hpp"

namespace dz::mem {

Result<void, MemoryError> refuse_atoms_in_use(core::DatabaseHandle& db, std::span<const KeyBinding> bindings) {
  if (bindings.empty()) return {};
  std::vector<int64_t> ids;
  ids.reserve(bindings.size());
  for (const KeyBinding& b : bindings) ids.push_back(b.atom_id);
  if (auto free = db.first_atom_in_use(ids); !free) return fail(MemoryError::storage(std::move(free).error()));
  return {};
}

namespace {

std::vector<core::KeyBinding> store_bindings(std::span<const KeyBinding> bindings) {
  std::vector<core::KeyBinding> keys;
  keys.reserve(bindings.size());
  for (const KeyBinding& b : bindings) {
    keys.push_back(core::KeyBinding{b.atom_id, b.key_slot, static_cast<int64_t>(b.key_gen)});
  }
  return keys;
}

// The receipt's records of the bindings, from the slots the store erased.
Result<std::vector<SlotErasure>, MemoryError> reported_erasures(core::DatabaseHandle& db,
                                                                std::span<const KeyBinding> bindings,
                                                                std::span<const core::SlotErasure> erased) {
  absl::flat_hash_map<uint32_t, const core::SlotErasure*> by_slot;
  for (const core::SlotErasure& e : erased) by_slot.emplace(e.slot, &e);
  // The store skips a slot already tombstoned above the binding (after
  // making both of its copies tombstones, read back and flushed): read
  // those slots to report them.
  std::vector<uint32_t> unreported;
  for (const KeyBinding& b : bindings) {
    if (!by_slot.contains(b.key_slot)) unreported.push_back(b.key_slot);
  }
  absl::flat_hash_map<uint32_t, core::SlotRecord> earlier;
  if (!unreported.empty()) {
    auto records = db.read_atom_key_slots(unreported);
    if (!records) return fail(MemoryError::storage(std::move(records).error()));
    for (size_t i = 0; i < unreported.size(); ++i) {
      const core::SlotResult& r = (*records)[i];
      if (!r) return fail(MemoryError::storage(r.error()));
      earlier.emplace(unreported[i], *r);
    }
  }

  std::vector<SlotErasure> out;
  out.reserve(bindings.size());
  for (const KeyBinding& b : bindings) {
    if (auto it = by_slot.find(b.key_slot); it != by_slot.end()) {
      const core::SlotErasure& e = *it->second;
      out.push_back(SlotErasure{e.slot, e.atom_id, e.old_generation, e.new_generation});
      continue;
    }
    auto it = earlier.find(b.key_slot);
    if (it == earlier.end()) continue;
    const core::SlotRecord& r = it->second;
    if (r.state == core::SlotState::Tombstone && r.generation > b.key_gen) {
      out.push_back(SlotErasure{b.key_slot, b.atom_id, b.key_gen, b.key_gen + 1});
    }
  }
  return out;
}

}  // namespace

Result<ForgetOutcome, MemoryError> erase_sealed_atoms(core::DatabaseHandle& db, sql::Connection& conn,
                                                      int64_t region_id, std::string_view atom_table,
                                                      std::span<const KeyBinding> bindings,
                                                      bool with_similarity_policies, bool with_similarity_edges,
                                                      EngineLockGuard& guard) {
  // The rows' deletion takes the writer role without waiting: while another
  // connection holds a write transaction (a BEGIN on the caller's Database,
  // say) it would be refused after the keys were gone, the receipt lost with
  // the rows still there. Refused here as that deletion (or a remember's
  // BEGIN) would be.
  if (db.manager().writer_active())
    return fail(MemoryError(sql::SqlError(storage::StorageError(storage::StorageErrorKind::WriteTransactionActive))));
  DZ_CHECK(invalidate_sealed_ann_segment(db, conn, region_id, atom_table, guard));
  ForgetOutcome outcome;
  // The rows go only once their keys can never come back; the siblings'
  // flush, the rest of the keys' destruction, runs meanwhile, and the keys
  // count as erased once it is done.
  core::SiblingTombstoneFlush siblings;
  if (!bindings.empty()) {
    core::CallerContext ctx = guard.context();
    auto erased = core::KeysErasedFirst::erase(db, ctx, store_bindings(bindings));
    if (!erased) return fail(MemoryError::storage(std::move(erased).error()));
    siblings = std::move(erased->siblings);
    outcome.slots_erased = DZ_TRY(reported_erasures(db, bindings, erased->erased));
  }
  std::vector<int64_t> atoms;
  atoms.reserve(bindings.size());
  for (const KeyBinding& b : bindings) atoms.push_back(b.atom_id);
  std::sort(atoms.begin(), atoms.end());
  // The records go in with the rows' deletion: a row is never gone
  // without the trace that its key was destroyed.
  std::vector<std::string> records;
  if (erasure_records_kept(conn)) records = erasure_record_statements(region_id, outcome.slots_erased);
  auto deleted = delete_atoms_recovery_batch(conn, region_id, atom_table, atoms, with_similarity_policies,
                                             with_similarity_edges, std::move(records));
  if (auto flushed = siblings.finish(); !flushed) return fail(MemoryError::storage(std::move(flushed).error()));
  outcome.rows_deleted = DZ_TRY(std::move(deleted));
  return outcome;
}

}  // namespace dz::mem
