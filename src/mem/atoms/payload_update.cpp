// Replacing the payload of one live, mutable atom in place. Plaintext
// regions update the JSONB column; encrypted regions open the sealed blob
// with the atom's key, reseal it with the new payload under the same key and
// replace it after checking again, inside the transaction, that the atom
// still holds the same live key.
#include <mutex>
#include <string>

#include "json/json_reader.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/pending_atom_keys.hpp"
#include "mem/atoms/reserved_kinds.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/sealed/ann_invalidation.hpp"
#include "mem/sealed/key_bindings.hpp"
#include "mem/sealed/sealed_atom.hpp"
#include "mem/sealed/sealed_blob.hpp"
#include "storage/crypto/payload_cipher.hpp"

namespace dz::mem {
namespace {

MemoryError payload_json_error(int64_t atom_id, const json::JsonError& error) {
  return MemoryError::invalid_data("atom " + std::to_string(atom_id) + " payload is invalid JSON: " + error.display());
}

// An atom of a kind the agent runtime reserves is the runtime's to rewrite.
Result<void, MemoryError> check_writer_may_update(const sql::Value& kind, int64_t atom_id, bool agent_record) {
  if (agent_record) return {};
  const std::string stored = DZ_TRY(value_as_text(kind));
  if (!is_agent_record_kind(stored)) return {};
  return fail(MemoryError::invalid_data("atom " + std::to_string(atom_id) + " is of kind '" + stored + "', " +
                                        std::string(kReservedKindRefusal)));
}

constexpr std::string_view kLive = " AND immutable = 0 AND (expires_at IS NULL OR expires_at > ";

Result<bool, MemoryError> update_plain(MemoryEngine& engine, const std::string& name, const RegionHandle& region,
                                       int64_t atom_id, const json::JsonValue& payload, int64_t now,
                                       const CancelFlag& cancel, bool agent_record) {
  DZ_CHECK(check_jsonb_storable(payload));
  std::string text = DZ_TRY(payload_to_text(payload));
  std::optional<EngineLockGuard> guard;
  guard.emplace(engine.database());
  auto conn = DZ_TRY(engine.connect());
  if (auto valid = engine.revalidate_region(*conn, region, name, false); !valid) {
    engine.defer_detach_on_not_found(name, region.region_id, valid.error(), *guard);
    return fail(std::move(valid).error());
  }
  core::RegionPin pin = engine.database()->pin_region(static_cast<uint64_t>(region.region_id));
  guard.reset();
  auto not_mutable = [&] { return MemoryError::atom_not_mutable(atom_id, name); };
  auto outcome = [&]() -> Result<bool, MemoryError> {
    DZ_CHECK(check_cancel(cancel));
    // The storage admits one writer and refuses a second at once, so every
    // memory write holds the database's memory write lock for its
    // transaction.
    std::lock_guard write(engine.database()->memory_write_lock());
    return write_transaction(*conn, [&]() -> Result<bool, MemoryError> {
      const sql::Value params[] = {sql::Value::integer(atom_id), sql::Value::integer(region.region_id),
                                   sql::Value::timestamp(now)};
      sql::QueryResult rows = DZ_TRY(query(*conn,
                                           "SELECT CAST(payload AS TEXT), kind FROM " + region.atom_table +
                                               " WHERE id = $1 AND region_id = $2" + std::string(kLive) + "$3)",
                                           params));
      if (rows.rows.empty()) return fail(not_mutable());
      DZ_CHECK(check_writer_may_update(rows.rows.front()[1], atom_id, agent_record));
      std::string stored_text = DZ_TRY(value_as_text(rows.rows.front()[0]));
      auto stored = json::json_from_str(stored_text);
      if (!stored) return fail(payload_json_error(atom_id, stored.error()));
      if (*stored == payload) return false;
      const sql::Value update[] = {sql::Value::text(text), sql::Value::integer(atom_id),
                                   sql::Value::integer(region.region_id), sql::Value::timestamp(now)};
      sql::ExecutionResult updated = DZ_TRY(execute_params(*conn,
                                                           "UPDATE " + region.atom_table +
                                                               " SET payload = CAST($1 AS JSONB) WHERE id = $2 AND "
                                                               "region_id = $3" +
                                                               std::string(kLive) + "$4)",
                                                           update));
      if (!updated.is_rows_affected() || updated.affected() == 0) return fail(not_mutable());
      return true;
    });
  }();
  if (!outcome && outcome.error().is(MemoryErrorKind::RegionNotFound)) {
    engine.shared()->detach_attached_region(name, region.region_id).reset();
  }
  return outcome;
}

Result<void, MemoryError> write_sealed_payload(core::DatabaseHandle& db, sql::Connection& conn,
                                               const std::string& name, const RegionHandle& region, int64_t atom_id,
                                               std::span<const uint8_t> sealed, const KeyBinding& sealed_under,
                                               int64_t now) {
  auto not_mutable = [&] { return MemoryError::atom_not_mutable(atom_id, name); };
  return write_transaction(conn, [&]() -> Result<void, MemoryError> {
    const sql::Value params[] = {sql::Value::integer(atom_id), sql::Value::integer(region.region_id),
                                 sql::Value::timestamp(now)};
    sql::QueryResult rows = DZ_TRY(query(conn,
                                         "SELECT key_slot, key_gen FROM " + region.atom_table +
                                             " WHERE id = $1 AND region_id = $2" + std::string(kLive) + "$3)",
                                         params));
    if (rows.rows.empty()) return fail(not_mutable());
    KeyBinding binding = DZ_TRY(KeyBinding::from_values(atom_id, rows.rows.front()[0], rows.rows.front()[1]));
    if (binding != sealed_under) return fail(not_mutable());
    std::vector<uint8_t> live = DZ_TRY(read_atom_keys_batch(db, std::span(&binding, 1)));
    if (!live.front()) return fail(not_mutable());
    const sql::Value update[] = {sql::Value::blob(sealed), sql::Value::integer(atom_id),
                                 sql::Value::integer(region.region_id), sql::Value::timestamp(now)};
    sql::ExecutionResult updated = DZ_TRY(execute_params(conn,
                                                         "UPDATE " + region.atom_table +
                                                             " SET sealed = $1 WHERE id = $2 AND region_id = $3" +
                                                             std::string(kLive) + "$4)",
                                                         update));
    if (!updated.is_rows_affected() || updated.affected() == 0) return fail(not_mutable());
    return {};
  });
}

Result<bool, MemoryError> update_sealed(MemoryEngine& engine, const std::string& name, const RegionHandle& region,
                                        int64_t atom_id, const json::JsonValue& payload, int64_t now,
                                        const CancelFlag& cancel, bool agent_record) {
  core::DatabaseHandle& db = *engine.database();
  EngineLockGuard guard(engine.database());
  owed_atom_keys(db).drain(guard);
  auto conn = DZ_TRY(engine.connect());
  auto outcome = [&]() -> Result<bool, MemoryError> {
    DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
    DZ_CHECK(check_cancel(cancel));
    std::string text = DZ_TRY(payload_to_text(payload));
    auto not_mutable = [&] { return MemoryError::atom_not_mutable(atom_id, name); };
    const sql::Value params[] = {sql::Value::integer(atom_id), sql::Value::integer(region.region_id),
                                 sql::Value::timestamp(now)};
    sql::QueryResult rows = DZ_TRY(query(*conn,
                                         "SELECT sealed, key_slot, key_gen, kind FROM " + region.atom_table +
                                             " WHERE id = $1 AND region_id = $2" + std::string(kLive) + "$3)",
                                         params));
    if (rows.rows.empty()) {
      scrub_text(text);
      return fail(not_mutable());
    }
    const sql::Row& row = rows.rows.front();
    if (auto allowed = check_writer_may_update(row[3], atom_id, agent_record); !allowed) {
      scrub_text(text);
      return fail(std::move(allowed).error());
    }
    KeyBinding binding = DZ_TRY(KeyBinding::from_values(atom_id, row[1], row[2]));
    KeyRead key = DZ_TRY(check_one_key_binding(db, atom_id, row[1], row[2]));
    if (!key.live) {
      scrub_text(text);
      return fail(not_mutable());
    }
    auto blob = DZ_TRY(value_as_blob(row[0]));
    std::vector<uint8_t> plain = DZ_TRY(decrypt_sealed_blob(*region.atom_wrap_key, key.wrapped_key, atom_id, blob));
    auto decoded = decode_sealed_payload(plain);
    scrub_bytes(plain);
    if (!decoded) return fail(std::move(decoded).error());
    auto stored = json::json_from_str_verbatim(decoded->payload_json);
    if (!stored) {
      decoded->scrub();
      scrub_text(text);
      return fail(payload_json_error(atom_id, stored.error()));
    }
    const bool same = *stored == payload;
    scrub_payload(*stored);
    if (same) {
      decoded->scrub();
      scrub_text(text);
      return false;
    }
    auto resealed = seal_atom_blob(*region.atom_wrap_key, key.wrapped_key, atom_id, decoded->embedding, decoded->text,
                                   text);
    decoded->scrub();
    scrub_text(text);
    if (!resealed) return fail(std::move(resealed).error());
    DZ_CHECK(check_cancel(cancel));
    // Held, after the engine lock, until the payload is written: the
    // storage refuses a second writer at once.
    std::unique_lock<std::mutex> write = guard.lock_memory_write();
    engine.memory_shared()->sealed_write_counter.fetch_add(1);
    DZ_CHECK(invalidate_sealed_ann_segment(engine, *conn, region, guard));
    DZ_CHECK(write_sealed_payload(db, *conn, name, region, atom_id, *resealed, binding, now));
    if (region.cache_slot) guard.defer(region.cache_slot->take());
    return true;
  }();
  conn.reset();
  if (!outcome) engine.defer_detach_on_not_found(name, region.region_id, outcome.error(), guard);
  return outcome;
}

}  // namespace

Result<bool, MemoryError> update_atom_payload(MemoryEngine& engine, std::string_view region_name, int64_t atom_id,
                                              json::JsonValue payload, bool agent_record) {
  const CancelFlag cancel = engine.database()->cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  const int64_t now = unix_now_micros();
  auto out = region.encrypted() ? update_sealed(engine, name, region, atom_id, payload, now, cancel, agent_record)
                                : update_plain(engine, name, region, atom_id, payload, now, cancel, agent_record);
  scrub_payload(payload);
  return out;
}

}  // namespace dz::mem
