// Keyed replacement: a different request under a bound key stores the new
// atom, moves the key's record to it and deletes the atom that held the key,
// with everything that depends on it, in one transaction; an encrypted
// region then erases the replaced atoms' keys.
#include <absl/container/flat_hash_map.h>

#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/idempotency.hpp"
#include "mem/atoms/insert_core.hpp"
#include "mem/atoms/pending_atom_keys.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/recall/attachment_checks.hpp"
#include "mem/sealed/ann_invalidation.hpp"
#include "mem/sealed/atom_deletion.hpp"
#include "mem/sealed/key_bindings.hpp"

namespace dz::mem {
namespace {

struct ReplaceResult {
  std::vector<RememberOutcome> outcomes;
  std::vector<KeyBinding> replaced_keys;
};

// No key of the batch may be about to leave an atom that a callback has
// pinned. Requires: engine lock held.
Result<void, MemoryError> idempotency_records_for_atoms(core::DatabaseHandle& db, sql::Connection& conn,
                                                        const RegionHandle& region, const PreparedMacs& prepared,
                                                        std::span<const int64_t> batch_atom_candidates) {
  std::vector<int64_t> pinned;
  for (int64_t id : batch_atom_candidates) {
    if (db.pins().first_atom_in_use(std::span(&id, 1))) pinned.push_back(id);
  }
  if (pinned.empty()) return {};
  absl::flat_hash_map<std::pair<std::string, std::string>, std::string> requests;
  for (size_t i = 0; i < prepared.kinds.size(); ++i) {
    requests[{prepared.kinds[i], prepared.macs[i].first}] = prepared.macs[i].second;
  }
  const sql::Value params[] = {sql::Value::integer(region.region_id)};
  sql::QueryResult rows = DZ_TRY(query(conn,
                                       "SELECT kind, key_mac, request_mac, atom_id FROM memory_idempotency WHERE "
                                       "region_id = $1 AND atom_id IN (" +
                                           join_ids(pinned) + ")",
                                       params));
  for (const auto& row : rows.rows) {
    std::string kind = DZ_TRY(value_as_text(row[0]));
    std::string key_mac = DZ_TRY(value_as_text(row[1]));
    auto it = requests.find({kind, key_mac});
    if (it == requests.end()) continue;
    std::string request_mac = DZ_TRY(value_as_text(row[2]));
    if (request_mac == it->second) continue;
    const int64_t atom_id = DZ_TRY(value_as_i64(row[3]));
    if (atom_id < 0) return fail(MemoryError::invalid_data("reserved atom id is out of range"));
    if (auto in_use = db.first_atom_in_use(std::span(&atom_id, 1)); !in_use) {
      return fail(MemoryError::storage(std::move(in_use).error()));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<RememberOutcome>, MemoryError> remember_replacing_keyed_batch(MemoryEngine& engine,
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
  std::vector<std::vector<float>> vectors = DZ_TRY(embed_atoms_batch(name, region, atoms, cancel));
  PreparedMacs prepared = DZ_TRY(prepare_keyed_macs(region.identity_mac_key.get(), atoms, keys));
  auto conn = DZ_TRY(engine.connect());

  WriteLocks locks(engine, region.encrypted(), true);
  auto fail_with = [&](MemoryError error) -> Result<std::vector<RememberOutcome>, MemoryError> {
    locks.release();
    drop_stale_attachment(engine, name, region.region_id, error);
    return fail(std::move(error));
  };
  if (cancel.is_cancelled()) return fail_with(MemoryError::interrupted());
  if (region.encrypted()) {
    // The ids in use anywhere in the database; the pinned ones matter.
    sql::QueryResult bound;
    {
      const sql::Value params[] = {sql::Value::integer(region.region_id)};
      auto rows = query(*conn, "SELECT atom_id FROM memory_idempotency WHERE region_id = $1", params);
      if (!rows) return fail_with(std::move(rows).error());
      bound = std::move(*rows);
    }
    std::vector<int64_t> candidates;
    for (const auto& row : bound.rows) {
      if (row[0].is(sql::ValueKind::Integer)) candidates.push_back(row[0].as_integer());
    }
    if (auto checked = idempotency_records_for_atoms(db, *conn, region, prepared, candidates); !checked) {
      return fail_with(std::move(checked).error());
    }
    if (auto invalidated = invalidate_sealed_ann_segment(engine, *conn, region, *locks.guard()); !invalidated) {
      return fail_with(std::move(invalidated).error());
    }
  }
  PendingAtomKeys pending(locks.guard(), atoms.size());
  AtomIdReservation reservation(db);
  auto outcome = write_transaction(*conn, [&]() -> Result<ReplaceResult, MemoryError> {
    DZ_CHECK(check_cancel(cancel));
    DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
    std::vector<std::optional<IdempotencyRecord>> existing;
    for (size_t i = 0; i < atoms.size(); ++i) {
      DZ_CHECK(check_cancel(cancel));
      existing.push_back(DZ_TRY(idempotency_record_ops(db, *conn, region, prepared.kinds[i], prepared.macs[i].first, true)));
    }
    ReplaceResult result;
    result.outcomes.resize(atoms.size());
    std::vector<size_t> to_write;
    for (size_t i = 0; i < atoms.size(); ++i) {
      DZ_CHECK(check_cancel(cancel));
      if (existing[i] && existing[i]->request_mac == prepared.macs[i].second) {
        result.outcomes[i] = {existing[i]->atom_id, false};
      } else {
        to_write.push_back(i);
      }
    }
    std::vector<AtomInput> new_atoms;
    std::vector<std::vector<float>> new_vectors;
    for (size_t i : to_write) {
      new_atoms.push_back(atoms[i]);
      new_vectors.push_back(vectors[i]);
    }
    std::vector<int64_t> ids = DZ_TRY(insert_atoms_batch(db, *conn, region, new_atoms, new_vectors, pending, reservation, cancel));
    std::vector<int64_t> replaced;
    for (size_t j = 0; j < to_write.size(); ++j) {
      DZ_CHECK(check_cancel(cancel));
      const size_t i = to_write[j];
      const sql::Value params[] = {sql::Value::integer(region.region_id), sql::Value::text(prepared.kinds[i]),
                                   sql::Value::text(prepared.macs[i].first), sql::Value::text(prepared.macs[i].second),
                                   sql::Value::integer(ids[j])};
      if (existing[i]) {
        DZ_TRY(execute_params(*conn,
                              "UPDATE memory_idempotency SET request_mac = $4, atom_id = $5 WHERE region_id = $1 AND "
                              "kind = $2 AND key_mac = $3",
                              params));
        replaced.push_back(existing[i]->atom_id);
      } else {
        DZ_TRY(execute_params(*conn, kInsertIdempotencyRecord, params));
      }
      result.outcomes[i] = {ids[j], true};
    }
    if (!replaced.empty()) {
      const std::string list = join_ids_spaced(replaced);
      if (region.encrypted()) {
        result.replaced_keys = DZ_TRY(read_key_bindings_for_ids(*conn, region.region_id, region.atom_table, list));
      }
      const std::vector<int64_t> atoms = DZ_TRY(region_atoms_among(*conn, region.region_id, region.atom_table, replaced));
      DZ_TRY(delete_atoms_and_dependents(*conn, region.region_id, region.atom_table, atoms, true, true));
    }
    DZ_CHECK(check_cancel(cancel));
    return result;
  });
  if (outcome) reservation.committed();
  outcome = settle_pending_atom_keys(std::move(outcome), pending);
  if (!outcome) return fail_with(std::move(outcome).error());

  if (!outcome->replaced_keys.empty()) {
    std::vector<core::KeyBinding> bindings;
    for (const auto& k : outcome->replaced_keys) {
      bindings.push_back(core::KeyBinding{k.atom_id, k.key_slot, static_cast<int64_t>(k.key_gen)});
    }
    core::CallerContext ctx = locks.guard()->context();
    if (auto erased = db.tombstone_atom_keys(ctx, bindings); !erased) {
      // The transaction has committed: its changes stay, the replaced atoms'
      // keys are owed, and the region's sealed index is dropped.
      owed_atom_keys(db).add(bindings);
      for (const auto& o : outcome->outcomes) raise_max_atom_id(region, o.id);
      if (region.cache_slot) locks.guard()->defer(region.cache_slot->take());
      locks.release();
      return fail(MemoryError::invalid_data(
          "keyed replacement completed, but erasing the keys of its replaced atoms failed: " + erased.error().display()));
    }
  }
  for (const auto& o : outcome->outcomes) raise_max_atom_id(region, o.id);
  if (locks.guard()) {
    if (!outcome->replaced_keys.empty()) {
      if (region.cache_slot) locks.guard()->defer(region.cache_slot->take());
    } else {
      note_sealed_write(engine, region, *locks.guard());
    }
  }
  locks.release();
  return std::move(outcome->outcomes);
}

Result<RememberOutcome, MemoryError> remember_replacing_keyed(MemoryEngine& engine, std::string_view region,
                                                              const AtomInput& atom, std::string_view key) {
  std::vector<KeyedEntry> entries;
  entries.push_back(KeyedEntry{atom, std::string(key)});
  std::vector<RememberOutcome> outcomes = DZ_TRY(remember_replacing_keyed_batch(engine, region, std::move(entries)));
  if (outcomes.empty()) return fail(MemoryError::invalid_data("keyed replace returned no outcome"));
  return outcomes.back();
}

}  // namespace dz::mem
