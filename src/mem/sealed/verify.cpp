#include "mem/sealed/verify.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <fmt/format.h>

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/recall/attachment_checks.hpp"
#include "mem/sealed/erasure_records.hpp"
#include "mem/sealed/key_bindings.hpp"
#include "mem/sealed/sealed_atom.hpp"

namespace dz::mem {
namespace {

using Verdict = AttestationVerdict;

// A sealed row as verification reads it: usable (binding and blob) or not.
struct SealedRow {
  bool usable = false;
  KeyBinding binding;
  std::vector<uint8_t> sealed;
};

bool store_file_missing(const storage::StorageError& error) {
  const storage::IoError* io = error.io_error();
  return error.is(storage::StorageErrorKind::Io) && io != nullptr && io->kind == storage::IoErrorKind::NotFound;
}

// The unwrap, tag check and decryption of a live atom's blob; the plaintext
// is wiped at once.
AtomAttestation attest_live(const storage::Key32& wrap_key, const SealedRow& row, const core::SlotRecord& slot) {
  AtomAttestation a{row.binding.atom_id, Verdict::Tampered, false, row.binding.key_slot, slot.generation};
  auto plain = decrypt_sealed_blob(wrap_key, slot.wrapped_key, row.binding.atom_id, row.sealed);
  if (plain) {
    scrub_bytes(*plain);
    a.verdict = Verdict::Authentic;
    a.aad_bound = true;
    return a;
  }
  const storage::StorageError* cause = plain.error().storage_error();
  // A key that does not unwrap never reached the tag check.
  a.aad_bound = cause == nullptr || !cause->is(storage::StorageErrorKind::KeyUnwrapFailed);
  return a;
}

Result<void, MemoryError> verify_sealed_chunk(core::DatabaseHandle& db, sql::Connection& conn, int64_t region_id,
                                              std::string_view atom_table, const storage::Key32& wrap_key,
                                              std::span<const int64_t> chunk, const CancelFlag& cancel,
                                              std::vector<AtomAttestation>& out) {
  const sql::Value params[] = {sql::Value::integer(region_id)};
  sql::QueryResult result = DZ_TRY(query(
      conn,
      fmt::format("SELECT id, key_slot, sealed, key_gen FROM {} WHERE region_id = $1 AND id IN ({})", atom_table,
                  join_ids(chunk)),
      params));
  absl::flat_hash_map<int64_t, SealedRow> rows;
  std::vector<uint32_t> slots;
  for (const sql::Row& row : result.rows) {
    DZ_CHECK(check_cancel(cancel));
    const int64_t id = DZ_TRY(value_as_i64(row[0]));
    SealedRow sealed;
    auto binding = KeyBinding::from_values(id, row[1], row[3]);
    if (binding && row[2].is(sql::ValueKind::Blob)) {
      sealed.usable = true;
      sealed.binding = *binding;
      auto bytes = row[2].as_bytes();
      sealed.sealed.assign(bytes.begin(), bytes.end());
      slots.push_back(binding->key_slot);
    }
    rows.insert_or_assign(id, std::move(sealed));
  }

  std::optional<std::vector<core::SlotResult>> records;
  absl::flat_hash_map<uint32_t, size_t> record_of;
  if (!slots.empty()) {
    auto read = db.read_atom_key_slots(slots);
    if (read) {
      records = std::move(*read);
      for (size_t i = 0; i < slots.size(); ++i) record_of.emplace(slots[i], i);
    } else if (!store_file_missing(read.error())) {
      return fail(MemoryError::storage(std::move(read).error()));
    }
  }

  // An id whose row is gone was erased if a forget recorded it so.
  std::vector<int64_t> gone;
  for (int64_t id : chunk) {
    if (!rows.contains(id)) gone.push_back(id);
  }
  const absl::flat_hash_map<int64_t, ErasureRecord> erased = DZ_TRY(read_erasure_records(conn, region_id, gone));

  for (int64_t id : chunk) {
    DZ_CHECK(check_cancel(cancel));
    auto it = rows.find(id);
    if (it == rows.end()) {
      if (auto e = erased.find(id); e != erased.end()) {
        out.push_back(AtomAttestation{id, Verdict::KeyErased, false, e->second.slot, e->second.tombstone_gen});
        continue;
      }
      out.push_back(AtomAttestation{id, Verdict::Missing, false, std::nullopt, std::nullopt});
      continue;
    }
    const SealedRow& row = it->second;
    if (!row.usable) {
      out.push_back(AtomAttestation{id, Verdict::Tampered, false, std::nullopt, std::nullopt});
      continue;
    }
    const uint32_t slot = row.binding.key_slot;
    if (!records) {
      out.push_back(AtomAttestation{id, Verdict::KeyErased, false, slot, std::nullopt});
      continue;
    }
    const core::SlotResult& record = (*records)[record_of.at(slot)];
    if (!record) {
      out.push_back(AtomAttestation{id, Verdict::Tampered, false, slot, std::nullopt});
      continue;
    }
    if (!binding_is_live(row.binding, *record)) {
      out.push_back(AtomAttestation{id, Verdict::KeyErased, false, slot, record->generation});
      continue;
    }
    out.push_back(attest_live(wrap_key, row, *record));
  }
  return {};
}

Result<void, MemoryError> verify_plaintext_chunk(sql::Connection& conn, int64_t region_id,
                                                 std::string_view atom_table, std::span<const int64_t> chunk,
                                                 const CancelFlag& cancel, std::vector<AtomAttestation>& out) {
  const sql::Value params[] = {sql::Value::integer(region_id)};
  sql::QueryResult result = DZ_TRY(query(
      conn, fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, join_ids(chunk)),
      params));
  absl::flat_hash_set<int64_t> present;
  for (const sql::Row& row : result.rows) {
    DZ_CHECK(check_cancel(cancel));
    present.insert(DZ_TRY(value_as_i64(row[0])));
  }
  for (int64_t id : chunk) {
    DZ_CHECK(check_cancel(cancel));
    out.push_back(AtomAttestation{id, present.contains(id) ? Verdict::PlaintextUnattested : Verdict::Missing, false,
                                  std::nullopt, std::nullopt});
  }
  return {};
}

}  // namespace

std::string_view verdict_text(AttestationVerdict verdict) {
  switch (verdict) {
    case Verdict::Authentic:
      return "authentic";
    case Verdict::Tampered:
      return "tampered";
    case Verdict::KeyErased:
      return "key_erased";
    case Verdict::Missing:
      return "missing";
    case Verdict::PlaintextUnattested:
      return "plaintext_unattested";
  }
  return "tampered";
}

Result<std::vector<AtomAttestation>, MemoryError> maintenance_verify(core::DatabaseHandle& db, sql::Connection& conn,
                                                                     int64_t region_id, std::string_view atom_table,
                                                                     const storage::Key32* atom_wrap_key,
                                                                     std::span<const int64_t> ids,
                                                                     const CancelFlag& cancel) {
  std::vector<AtomAttestation> out;
  out.reserve(ids.size());
  for (size_t at = 0; at < ids.size(); at += kVerifyChunk) {
    DZ_CHECK(check_cancel(cancel));
    const auto chunk = ids.subspan(at, std::min(kVerifyChunk, ids.size() - at));
    if (atom_wrap_key != nullptr) {
      DZ_CHECK(verify_sealed_chunk(db, conn, region_id, atom_table, *atom_wrap_key, chunk, cancel, out));
    } else {
      DZ_CHECK(verify_plaintext_chunk(conn, region_id, atom_table, chunk, cancel, out));
    }
  }
  return out;
}

Result<std::vector<AtomAttestation>, MemoryError> verify(MemoryEngine& engine, std::string_view region_name,
                                                         std::span<const int64_t> ids) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  if (ids.empty()) return std::vector<AtomAttestation>{};
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));

  Result<std::vector<AtomAttestation>, MemoryError> result;
  if (region.encrypted()) {
    EngineLockGuard guard = engine.lock_engine();
    result = [&]() -> Result<std::vector<AtomAttestation>, MemoryError> {
      auto conn = DZ_TRY(engine.connect());
      DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
      return maintenance_verify(db, *conn, region.region_id, region.atom_table, region.atom_wrap_key.get(), ids,
                                cancel);
    }();
    if (!result) engine.defer_detach_on_not_found(name, region.region_id, result.error(), guard);
  } else {
    // The plaintext check runs outside the engine lock, with the region
    // pinned so that it cannot be dropped meanwhile.
    core::RegionPin pin = DZ_TRY(check_attached(engine, name, region, cancel));
    auto conn = DZ_TRY(engine.connect());
    result = maintenance_verify(db, *conn, region.region_id, region.atom_table, nullptr, ids, cancel);
    if (!result && result.error().is(MemoryErrorKind::RegionNotFound)) {
      engine.shared()->detach_attached_region(name, region.region_id).reset();
    }
  }
  if (!result) return result;
  // Work finished after a cancel is not reported.
  DZ_CHECK(check_cancel(cancel));
  return result;
}

}  // namespace dz::mem
