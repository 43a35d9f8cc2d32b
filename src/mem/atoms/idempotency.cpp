// Idempotency-keyed writes: record look-ups and the single insert-if-absent
// write.
#include "mem/atoms/idempotency.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <optional>

#include "base/thread_pool.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/idempotency_mac.hpp"
#include "mem/atoms/insert_core.hpp"
#include "mem/atoms/pending_atom_keys.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/atom_tables.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/recall/attachment_checks.hpp"
#include "mem/sealed/key_bindings.hpp"

namespace dz::mem {
namespace {

// Entries whose MACs one pool index computes.
constexpr size_t kMacRun = 64;

// A key as the duplicate-key message quotes it.
std::string quoted_key(std::string_view key) {
  std::string out = "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : key) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 16) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

Result<IdempotencyLookup, MemoryError> idempotency_lookup(core::DatabaseHandle& db, sql::Connection& conn,
                                                          const RegionHandle& region, std::string_view kind,
                                                          std::string_view key_mac) {
  const sql::Value key_params[] = {sql::Value::integer(region.region_id), sql::Value::text(kind),
                                   sql::Value::text(key_mac)};
  sql::QueryResult records = DZ_TRY(query(
      conn, "SELECT request_mac, atom_id FROM memory_idempotency WHERE region_id = $1 AND kind = $2 AND key_mac = $3",
      key_params));
  if (records.rows.empty()) return IdempotencyLookup{};
  const sql::Row& record = records.rows.front();
  const int64_t atom_id = DZ_TRY(value_as_i64(record[1]));
  const sql::Value atom_params[] = {sql::Value::integer(region.region_id), sql::Value::integer(atom_id),
                                    sql::Value::timestamp(unix_now_micros())};
  bool live = false;
  if (region.encrypted()) {
    sql::QueryResult rows = DZ_TRY(query(conn,
                                         "SELECT key_slot, key_gen FROM " + region.atom_table +
                                             " WHERE region_id = $1 AND id = $2 AND (expires_at IS NULL OR "
                                             "expires_at > $3)",
                                         atom_params));
    if (!rows.rows.empty()) {
      KeyRead key = DZ_TRY(check_one_key_binding(db, atom_id, rows.rows.front()[0], rows.rows.front()[1]));
      live = key.live;
    }
  } else {
    sql::QueryResult rows = DZ_TRY(query(
        conn,
        "SELECT id FROM " + region.atom_table + " WHERE region_id = $1 AND id = $2 AND (expires_at IS NULL OR expires_at > $3)",
        atom_params));
    live = !rows.rows.empty();
  }
  if (!live) return IdempotencyLookup{std::nullopt, true};
  std::string request_mac = DZ_TRY(value_as_text(record[0]));
  return IdempotencyLookup{IdempotencyRecord{std::move(request_mac), atom_id}, false};
}

Result<void, MemoryError> idempotency_lookups(core::DatabaseHandle& db, sql::Connection& conn,
                                              const RegionHandle& region, const PreparedMacs& prepared,
                                              const LookupVisitor& visit) {
  const size_t n = prepared.macs.size();
  // The entries of each kind, kinds in first-seen order.
  std::vector<std::string_view> kinds;
  absl::flat_hash_map<std::string_view, std::vector<size_t>> entries_of;
  for (size_t i = 0; i < n; ++i) {
    auto [at, added] = entries_of.try_emplace(prepared.kinds[i]);
    if (added) kinds.push_back(prepared.kinds[i]);
    at->second.push_back(i);
  }
  std::vector<std::optional<IdempotencyRecord>> records(n);
  std::vector<sql::Value> atom_ids;
  for (std::string_view kind : kinds) {
    const std::vector<size_t>& entries = entries_of[kind];
    absl::flat_hash_map<std::string_view, size_t> entry_of_mac;
    std::vector<sql::Value> macs;
    macs.reserve(entries.size());
    for (size_t i : entries) {
      entry_of_mac.emplace(prepared.macs[i].first, i);
      macs.push_back(sql::Value::text(prepared.macs[i].first));
    }
    const sql::Value params[] = {sql::Value::integer(region.region_id), sql::Value::text(kind),
                                 sql::Value::array(std::move(macs))};
    sql::QueryResult found = DZ_TRY(query(conn,
                                          "SELECT key_mac, request_mac, atom_id FROM memory_idempotency WHERE "
                                          "region_id = $1 AND kind = $2 AND key_mac = ANY($3)",
                                          params));
    for (const sql::Row& record : found.rows) {
      const std::string key_mac = DZ_TRY(value_as_text(record[0]));
      const auto entry = entry_of_mac.find(key_mac);
      if (entry == entry_of_mac.end()) continue;
      const int64_t atom_id = DZ_TRY(value_as_i64(record[2]));
      records[entry->second] = IdempotencyRecord{DZ_TRY(value_as_text(record[1])), atom_id};
      atom_ids.push_back(sql::Value::integer(atom_id));
    }
  }
  // The stored cells of the live atoms the records name.
  absl::flat_hash_map<int64_t, sql::Row> live_rows;
  if (!atom_ids.empty()) {
    const sql::Value params[] = {sql::Value::integer(region.region_id), sql::Value::array(std::move(atom_ids)),
                                 sql::Value::timestamp(unix_now_micros())};
    const std::string columns = region.encrypted() ? "id, key_slot, key_gen" : "id";
    sql::QueryResult rows = DZ_TRY(query(conn,
                                         "SELECT " + columns + " FROM " + region.atom_table +
                                             " WHERE region_id = $1 AND id = ANY($2) AND (expires_at IS NULL OR "
                                             "expires_at > $3)",
                                         params));
    for (sql::Row& row : rows.rows) {
      const int64_t id = DZ_TRY(value_as_i64(row[0]));
      live_rows.emplace(id, std::move(row));
    }
  }
  for (size_t i = 0; i < n; ++i) {
    IdempotencyLookup found;
    if (records[i]) {
      bool live = false;
      if (const auto row = live_rows.find(records[i]->atom_id); row != live_rows.end()) {
        if (region.encrypted()) {
          KeyRead key = DZ_TRY(check_one_key_binding(db, records[i]->atom_id, row->second[1], row->second[2]));
          live = key.live;
        } else {
          live = true;
        }
      }
      if (live) {
        found.live = std::move(records[i]);
      } else {
        found.stale = true;
      }
    }
    DZ_CHECK(visit(i, std::move(found)));
  }
  return {};
}

Result<void, MemoryError> delete_idempotency_record(sql::Connection& conn, const RegionHandle& region,
                                                    std::string_view kind, std::string_view key_mac) {
  const sql::Value key_params[] = {sql::Value::integer(region.region_id), sql::Value::text(kind),
                                   sql::Value::text(key_mac)};
  DZ_TRY(execute_params(conn, "DELETE FROM memory_idempotency WHERE region_id = $1 AND kind = $2 AND key_mac = $3",
                        key_params));
  return {};
}

Result<std::optional<IdempotencyRecord>, MemoryError> idempotency_record_ops(core::DatabaseHandle& db,
                                                                              sql::Connection& conn,
                                                                              const RegionHandle& region,
                                                                              std::string_view kind,
                                                                              std::string_view key_mac,
                                                                              bool delete_stale) {
  IdempotencyLookup found = DZ_TRY(idempotency_lookup(db, conn, region, kind, key_mac));
  if (found.stale && delete_stale) DZ_CHECK(delete_idempotency_record(conn, region, kind, key_mac));
  return std::move(found.live);
}

Result<int64_t, MemoryError> replay_or_conflict(const IdempotencyRecord& record, std::string_view request_mac) {
  if (record.request_mac != request_mac) return fail(MemoryError::idempotency_conflict(record.atom_id));
  return record.atom_id;
}

Result<void, MemoryError> check_batch_keys(std::span<const std::string> keys) {
  absl::flat_hash_set<std::string_view> seen;
  for (const auto& key : keys) {
    if (key.empty()) return fail(MemoryError::invalid_data("empty idempotency key"));
    if (!seen.insert(key).second) {
      return fail(MemoryError::invalid_data("idempotency key " + quoted_key(key) + " appears twice in one batch"));
    }
  }
  return {};
}

Result<PreparedMacs, MemoryError> prepare_keyed_macs(const storage::Key32* identity_key,
                                                     std::span<const AtomInput> atoms,
                                                     std::span<const std::string> keys) {
  const size_t n = atoms.size();
  PreparedMacs out;
  out.kinds.reserve(n);
  for (const auto& atom : atoms) out.kinds.push_back(atom.kind);
  out.macs.resize(n);
  // Each entry's two MACs are its own: runs of entries go to the pool when
  // it is free. A run stops at its first failing entry, and the lowest
  // failing entry's error is the one a pass in order would meet first.
  const size_t runs = (n + kMacRun - 1) / kMacRun;
  std::vector<std::optional<MemoryError>> failed(runs);
  ThreadPool::global().run_if_free(runs, [&](size_t r) {
    for (size_t i = r * kMacRun; i < std::min(n, (r + 1) * kMacRun); ++i) {
      auto payload = payload_to_text(atoms[i].payload);
      if (!payload) {
        failed[r].emplace(std::move(payload).error());
        return;
      }
      std::string key_mac = idempotency_key_mac(identity_key, atoms[i].kind, keys[i]);
      auto request_mac = idempotency_request_mac(identity_key, key_mac, atoms[i], *payload, {}, nullptr);
      scrub_text(*payload);
      if (!request_mac) {
        failed[r].emplace(std::move(request_mac).error());
        return;
      }
      out.macs[i] = {std::move(key_mac), std::move(*request_mac)};
    }
  });
  for (auto& run : failed)
    if (run) return fail(std::move(*run));
  return out;
}

Result<RememberOutcome, MemoryError> remember_if_absent_keyed(MemoryEngine& engine, std::string_view region_name,
                                                              const AtomInput& atom, std::span<const int64_t> sources,
                                                              const json::JsonValue* evidence, std::string_view key) {
  if (key.empty()) return fail(MemoryError::invalid_data("empty idempotency key"));
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  DZ_CHECK(refuse_unsealed_evidence(region, name, evidence != nullptr && !sources.empty()));
  core::RegionPin pin = DZ_TRY(check_attached(engine, name, region, cancel));
  DZ_CHECK(atom.validate());
  if (atom.embedding) DZ_CHECK(check_embedding_finite(name, region.dim, *atom.embedding, "passage"));
  const std::vector<int64_t> sorted = sorted_ids(sources);
  const storage::Key32* identity = region.identity_mac_key.get();
  const std::string key_mac = idempotency_key_mac(identity, atom.kind, key);
  std::string payload = DZ_TRY(payload_to_text(atom.payload));
  auto request_mac_made = idempotency_request_mac(identity, key_mac, atom, payload, sorted, evidence);
  scrub_text(payload);
  const std::string request_mac = DZ_TRY(std::move(request_mac_made));
  auto conn = DZ_TRY(engine.connect());

  // The read-only look-up: a replay costs no embedding and no write.
  std::optional<int64_t> replayed;
  {
    std::optional<EngineLockGuard> guard;
    if (region.encrypted()) guard.emplace(engine.database());
    replayed = DZ_TRY(read_only_transaction(*conn, [&]() -> Result<std::optional<int64_t>, MemoryError> {
      DZ_CHECK(check_cancel(cancel));
      DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
      auto record = DZ_TRY(idempotency_record_ops(db, *conn, region, atom.kind, key_mac, false));
      std::optional<int64_t> bound;
      if (record) bound = DZ_TRY(replay_or_conflict(*record, request_mac));
      DZ_CHECK(check_cancel(cancel));
      return bound;
    }));
  }
  if (replayed) {
    raise_max_atom_id(region, *replayed);
    return RememberOutcome{*replayed, false};
  }
  PreparedAtom prepared = DZ_TRY(prepare_atom_insert(region, name, atom, cancel));

  WriteLocks locks(engine, region.encrypted(), true);
  PendingAtomKeys pending(locks.guard(), 1);
  AtomIdReservation reservation(db);
  auto outcome = write_transaction(*conn, [&]() -> Result<RememberOutcome, MemoryError> {
    DZ_CHECK(check_cancel(cancel));
    DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
    auto record = DZ_TRY(idempotency_record_ops(db, *conn, region, atom.kind, key_mac, true));
    if (record) {
      const int64_t bound = DZ_TRY(replay_or_conflict(*record, request_mac));
      DZ_CHECK(check_cancel(cancel));
      return RememberOutcome{bound, false};
    }
    DZ_CHECK(require_live_atoms(*conn, db, region, name, sorted));
    const int64_t id = DZ_TRY(reservation.reserve(*conn, 1));
    const sql::Value params[] = {sql::Value::integer(region.region_id), sql::Value::text(atom.kind),
                                 sql::Value::text(key_mac), sql::Value::text(request_mac), sql::Value::integer(id)};
    DZ_TRY(execute_params(*conn, kInsertIdempotencyRecord, params));
    DZ_CHECK(insert_atom(db, *conn, region, id, atom, std::move(prepared), pending));
    DZ_CHECK(add_derived_from_edges(*conn, id, sorted, evidence));
    DZ_CHECK(check_cancel(cancel));
    return RememberOutcome{id, true};
  });
  if (outcome) reservation.committed();
  outcome = settle_pending_atom_keys(std::move(outcome), pending);
  if (outcome) {
    raise_max_atom_id(region, outcome->id);
    if (outcome->inserted && locks.guard()) note_sealed_write(engine, region, *locks.guard());
  }
  locks.release();
  if (!outcome) drop_stale_attachment(engine, name, region.region_id, outcome.error());
  return outcome;
}

}  // namespace dz::mem
