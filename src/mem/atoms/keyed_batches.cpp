// Keyed batches: every entry of a batch is replayed or written in one write
// transaction, or the call fails and nothing of it stays.
#include "mem/atoms/idempotency.hpp"
#include "mem/atoms/insert_core.hpp"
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
  std::optional<std::vector<RememberOutcome>> replayed;
  {
    std::optional<EngineLockGuard> guard;
    if (region.encrypted()) guard.emplace(engine.database());
    replayed = DZ_TRY(read_only_transaction(*conn, [&]() -> Result<std::optional<std::vector<RememberOutcome>>, MemoryError> {
      DZ_CHECK(check_cancel(cancel));
      DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
      std::vector<RememberOutcome> outcomes;
      bool all = true;
      for (size_t i = 0; i < atoms.size(); ++i) {
        DZ_CHECK(check_cancel(cancel));
        auto record = DZ_TRY(idempotency_record_ops(db, *conn, region, prepared.kinds[i], prepared.macs[i].first, false));
        if (!record) {
          all = false;
          continue;
        }
        outcomes.push_back({DZ_TRY(replay_or_conflict(*record, prepared.macs[i].second)), false});
      }
      DZ_CHECK(check_cancel(cancel));
      if (!all) return std::nullopt;
      return outcomes;
    }));
  }
  if (replayed) return std::move(*replayed);
  std::vector<std::vector<float>> vectors = DZ_TRY(embed_atoms_batch(name, region, atoms, cancel));

  // Memory writers queue on the write lock rather than fail at BEGIN.
  WriteLocks locks(engine, region.encrypted(), true);
  PendingAtomKeys pending(locks.guard(), atoms.size());
  auto outcome = write_transaction(*conn, [&]() -> Result<std::vector<RememberOutcome>, MemoryError> {
    DZ_CHECK(check_cancel(cancel));
    DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
    std::vector<RememberOutcome> outcomes(atoms.size());
    std::vector<size_t> to_insert;
    for (size_t i = 0; i < atoms.size(); ++i) {
      DZ_CHECK(check_cancel(cancel));
      auto record = DZ_TRY(idempotency_record_ops(db, *conn, region, prepared.kinds[i], prepared.macs[i].first, true));
      if (!record) {
        to_insert.push_back(i);
        continue;
      }
      outcomes[i] = {DZ_TRY(replay_or_conflict(*record, prepared.macs[i].second)), false};
    }
    std::vector<AtomInput> new_atoms;
    std::vector<std::vector<float>> new_vectors;
    for (size_t i : to_insert) {
      new_atoms.push_back(atoms[i]);
      new_vectors.push_back(vectors[i]);
    }
    std::vector<int64_t> ids = DZ_TRY(insert_atoms_batch(db, *conn, region, new_atoms, new_vectors, pending, cancel));
    for (size_t j = 0; j < to_insert.size(); ++j) {
      DZ_CHECK(check_cancel(cancel));
      const size_t i = to_insert[j];
      const sql::Value params[] = {sql::Value::integer(region.region_id), sql::Value::text(prepared.kinds[i]),
                                   sql::Value::text(prepared.macs[i].first), sql::Value::text(prepared.macs[i].second),
                                   sql::Value::integer(ids[j])};
      DZ_TRY(execute_params(*conn, kInsertIdempotencyRecord, params));
      outcomes[i] = {ids[j], true};
    }
    DZ_CHECK(check_cancel(cancel));
    return outcomes;
  });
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
