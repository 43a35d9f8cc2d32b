// Keyed batches: every entry of a batch is replayed or written in one write
// transaction, or the call fails and nothing of it stays.
#include "mem/atoms/idempotency.hpp"
#include "mem/atoms/insert_core.hpp"
#include "mem/atoms/multi_row_insert.hpp"
#include "mem/atoms/pending_atom_keys.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/recall/attachment_checks.hpp"

namespace dz::mem {

Result<std::vector<RememberOutcome>, MemoryError> remember_if_absent_keyed_batch(MemoryEngine& engine,
                                                                                 std::string_view region_name,
                                                                                 std::vector<KeyedEntry> entries) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  if (entries.empty()) return std::vector<RememberOutcome>{};
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  std::vector<AtomInput> atoms;
  std::vector<std::string> keys;
  for (auto& entry : entries) {
    atoms.push_back(std::move(entry.atom));
    keys.push_back(std::move(entry.key));
  }
  DZ_CHECK(check_batch_keys(keys));
  core::RegionPin pin = DZ_TRY(check_attached(engine, name, region, cancel));
  for (const auto& atom : atoms) {
    DZ_CHECK(atom.validate());
    if (atom.embedding) DZ_CHECK(check_embedding_finite(name, region.dim, *atom.embedding, "passage"));
  }
  PreparedMacs prepared = DZ_TRY(prepare_keyed_macs(region.identity_mac_key.get(), atoms, keys));
  auto conn = DZ_TRY(engine.connect());

  // Every entry a replay: one read-only transaction, nothing embedded.
  // Otherwise the look-ups stand for the write transaction too when no
  // commit and no key erasure came between the two.
  std::vector<IdempotencyLookup> looked_up(atoms.size());
  std::optional<uint64_t> looked_up_at;
  uint64_t looked_up_epoch = 0;
  {
    std::optional<EngineLockGuard> guard;
    if (region.encrypted()) guard.emplace(engine.database());
    const bool all_replayed = DZ_TRY(read_only_transaction(*conn, [&]() -> Result<bool, MemoryError> {
      DZ_CHECK(check_cancel(cancel));
      looked_up_epoch = db.erasure_epoch();
      looked_up_at = conn->committed_view_generation();
      DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
      bool all = true;
      DZ_CHECK(check_cancel(cancel));
      DZ_CHECK(idempotency_lookups(db, *conn, region, prepared,
                                   [&](size_t i, IdempotencyLookup found) -> Result<void, MemoryError> {
                                     DZ_CHECK(check_cancel(cancel));
                                     looked_up[i] = std::move(found);
                                     if (!looked_up[i].live) {
                                       all = false;
                                       return {};
                                     }
                                     DZ_TRY(replay_or_conflict(*looked_up[i].live, prepared.macs[i].second));
                                     return {};
                                   }));
      DZ_CHECK(check_cancel(cancel));
      return all;
    }));
    if (all_replayed) {
      std::vector<RememberOutcome> outcomes;
      outcomes.reserve(atoms.size());
      for (const IdempotencyLookup& found : looked_up) outcomes.push_back({found.live->atom_id, false});
      return outcomes;
    }
  }
  std::vector<std::vector<float>> vectors = DZ_TRY(embed_atoms_batch(name, region, atoms, cancel));

  // Memory writers queue on the write lock rather than fail at BEGIN.
  WriteLocks locks(engine, region.encrypted(), true);
  PendingAtomKeys pending(locks.guard(), atoms.size());
  AtomIdReservation reservation(db);
  auto outcome = write_transaction(*conn, [&]() -> Result<std::vector<RememberOutcome>, MemoryError> {
    DZ_CHECK(check_cancel(cancel));
    const uint64_t epoch = db.erasure_epoch();
    const std::optional<uint64_t> seen = conn->committed_view_generation();
    DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
    const bool still_current = looked_up_at && seen == looked_up_at && epoch == looked_up_epoch;
    std::vector<RememberOutcome> outcomes(atoms.size());
    std::vector<size_t> to_insert;
    auto settle = [&](size_t i) -> Result<void, MemoryError> {
      DZ_CHECK(check_cancel(cancel));
      if (looked_up[i].stale) {
        DZ_CHECK(delete_idempotency_record(*conn, region, prepared.kinds[i], prepared.macs[i].first));
      }
      if (!looked_up[i].live) {
        to_insert.push_back(i);
        return {};
      }
      outcomes[i] = {DZ_TRY(replay_or_conflict(*looked_up[i].live, prepared.macs[i].second)), false};
      return {};
    };
    if (still_current) {
      for (size_t i = 0; i < atoms.size(); ++i) DZ_CHECK(settle(i));
    } else {
      DZ_CHECK(check_cancel(cancel));
      DZ_CHECK(idempotency_lookups(db, *conn, region, prepared,
                                   [&](size_t i, IdempotencyLookup found) -> Result<void, MemoryError> {
                                     looked_up[i] = std::move(found);
                                     return settle(i);
                                   }));
    }
    // Nothing reads an entry's atom or vector after this: they move.
    std::vector<AtomInput> new_atoms;
    std::vector<std::vector<float>> new_vectors;
    new_atoms.reserve(to_insert.size());
    new_vectors.reserve(to_insert.size());
    for (size_t i : to_insert) {
      new_atoms.push_back(std::move(atoms[i]));
      new_vectors.push_back(std::move(vectors[i]));
    }
    // The records go in while the key store may still flush the new atoms'
    // keys.
    auto insert_records = [&](std::span<const int64_t> ids) -> Result<void, MemoryError> {
      std::vector<sql::Value> records;
      records.reserve(to_insert.size() * kIdempotencyRecordParams);
      for (size_t j = 0; j < to_insert.size(); ++j) {
        const size_t i = to_insert[j];
        records.insert(records.end(), {sql::Value::integer(region.region_id), sql::Value::text(prepared.kinds[i]),
                                       sql::Value::text(prepared.macs[i].first),
                                       sql::Value::text(prepared.macs[i].second), sql::Value::integer(ids[j])});
        outcomes[i] = {ids[j], true};
      }
      return insert_rows(*conn, kIdempotencyRecordsHead, kIdempotencyRecordShape, kIdempotencyRecordParams, records,
                         cancel);
    };
    DZ_CHECK(insert_atoms_batch(db, *conn, region, new_atoms, new_vectors, pending, reservation, cancel,
                                insert_records));
    DZ_CHECK(check_cancel(cancel));
    return outcomes;
  });
  if (outcome) reservation.committed();
  outcome = settle_pending_atom_keys(std::move(outcome), pending);
  if (outcome) {
    int64_t largest = 0;
    bool inserted = false;
    for (const auto& o : *outcome) {
      if (o.inserted) {
        inserted = true;
        largest = std::max(largest, o.id);
      }
    }
    if (inserted) {
      raise_max_atom_id(region, largest);
      if (locks.guard()) note_sealed_write(engine, region, *locks.guard());
    }
  }
  locks.release();
  if (!outcome) drop_stale_attachment(engine, name, region.region_id, outcome.error());
  return outcome;
}

}  // namespace dz::mem
