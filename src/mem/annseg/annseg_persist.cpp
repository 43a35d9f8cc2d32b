#include "mem/annseg/annseg_persist.hpp"

#include <map>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "base/le.hpp"
#include "base/secure.hpp"
#include "mem/annseg/annseg_record.hpp"
#include "mem/annseg/segment_format.hpp"
#include "mem/atoms/pending_atom_keys.hpp"
#include "mem/engine/atom_tables.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/sealed/sealed_atom.hpp"
#include "mem/sealed/segment_fingerprint.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/payload_cipher.hpp"
#include "vector/segment.hpp"

namespace dz::mem {

namespace {

Result<void, MemoryError> (*g_seal_hook)() = nullptr;

Result<void, MemoryError> check_cancel(const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return {};
}

// What the fingerprint pass collects for the build.
struct BuildCollection {
  const storage::Key32* atom_wrap_key = nullptr;
  std::map<std::string, uint32_t, std::less<>> kinds;
  std::vector<vector::AnnBuildRow> rows;
};

Result<void, MemoryError> collect_sealed_build_row(BuildCollection& into, const FingerprintRow& row) {
  std::vector<float> embedding =
      DZ_TRY(sealed_embedding_from_blob(*into.atom_wrap_key, *row.wrapped_key, row.id, row.sealed));
  auto [at, inserted] = into.kinds.try_emplace(std::string(row.kind), static_cast<uint32_t>(into.kinds.size()));
  vector::AnnBuildRow build_row;
  build_row.vector = orvex::ZeroizedFloats(std::move(embedding));
  build_row.row_id = static_cast<uint64_t>(row.id);
  build_row.attributes = {at->second};
  into.rows.push_back(std::move(build_row));
  return {};
}

// One new segment id from the atom id counter, in a transaction of its own.
Result<int64_t, MemoryError> persist_ann_index_txn(sql::Connection& conn) {
  return in_transaction(conn, [](sql::Connection& c) { return next_meta_id(c, kNextAtomIdKey, 1); });
}

struct SealInput {
  int64_t segment_id = 0;
  const storage::WrappedKey* wrapped = nullptr;
  std::string_view table;
  std::span<const uint8_t> sealed;
  sql::AnnSegmentManifest manifest;
};

Result<sql::AnnSegmentManifest, MemoryError> seal_ann_segment(core::DatabaseHandle& db, sql::Connection& conn,
                                                              PendingAtomKeys& pending, const RegionHandle& region,
                                                              const SealInput& in) {
  auto stored = db.store_atom_key(static_cast<uint64_t>(in.segment_id), *in.wrapped);
  if (!stored) return fail(MemoryError::storage(std::move(stored).error()));
  const auto [slot, gen] = *stored;
  pending.push(in.segment_id, slot, gen);
  if (g_seal_hook != nullptr) DZ_CHECK(g_seal_hook());
  DZ_CHECK(write_annseg_table(db, in.table, in.sealed));
  DZ_CHECK(write_annseg_record(conn, region.region_id, slot, gen, static_cast<uint64_t>(in.segment_id)));
  return in.manifest;
}

}  // namespace

Result<void, MemoryError> write_annseg_table(core::DatabaseHandle& db, std::string_view table,
                                             std::span<const uint8_t> sealed) {
  const uint32_t chunk_count = static_cast<uint32_t>(annseg_chunk_count(sealed.size()));
  auto write = db.begin_write();
  if (!write) return fail(MemoryError::storage(std::move(write).error()));
  if (auto dropped = write->drop_table(table);
      !dropped && !dropped.error().is(storage::StorageErrorKind::TableNotFound))
    return fail(MemoryError::storage(std::move(dropped).error()));
  if (auto created = write->create_table(table); !created) return fail(MemoryError::storage(std::move(created).error()));
  uint8_t count[4];
  store_u32(count, chunk_count);
  if (auto put = write->table_insert(table, annseg_count_key(), std::span<const uint8_t>(count, 4)); !put)
    return fail(MemoryError::storage(std::move(put).error()));
  for (uint32_t i = 1; i <= chunk_count; ++i) {
    const size_t begin = static_cast<size_t>(i - 1) * kAnnsegChunkSize;
    const size_t end = std::min(sealed.size(), begin + kAnnsegChunkSize);
    if (auto put = write->table_insert(table, annseg_chunk_key(i), sealed.subspan(begin, end - begin)); !put)
      return fail(MemoryError::storage(std::move(put).error()));
  }
  if (auto committed = std::move(*write).commit(); !committed)
    return fail(MemoryError::storage(std::move(committed).error()));
  return {};
}

void set_annseg_seal_hook_for_testing(Result<void, MemoryError> (*hook)()) { g_seal_hook = hook; }

Result<sql::AnnSegmentManifest, MemoryError> persist_ann_index_sealed(core::DatabaseHandle& db,
                                                                      sql::Connection& conn,
                                                                      const RegionHandle& region,
                                                                      EngineLockGuard& guard,
                                                                      const CancelFlag& cancel) {
  std::unique_lock<std::mutex> writing = guard.lock_memory_write();
  // Erasures owed by earlier failed writes go first: this call erases too.
  owed_atom_keys(db).drain(guard);
  const uint8_t metric_tag = ann_metric_tag(region.metric);
  BuildCollection collected;
  collected.atom_wrap_key = region.atom_wrap_key.get();
  const SealedRegionRef ref{region.region_id, region.atom_table, region.dim, region.metric};
  const SealedFingerprint fingerprint =
      DZ_TRY(sealed_segment_fingerprint(conn, db, ref, &cancel,
                                        [&](std::span<const FingerprintRow> rows) -> Result<bool, MemoryError> {
                                          for (const FingerprintRow& row : rows)
                                            DZ_CHECK(collect_sealed_build_row(collected, row));
                                          return true;
                                        }));
  DZ_CHECK(check_cancel(cancel));
  if (collected.rows.empty())
    return fail(MemoryError::invalid_data("nothing to persist: the sealed region has no live atoms"));
  const uint64_t n = collected.rows.size();
  auto built = vector::AnnIndex::build(std::move(collected.rows), 1, metric_tag, region.dim);
  if (!built) return fail(MemoryError::invalid_data("sealed ANN build: " + built.error().display()));
  DZ_CHECK(check_cancel(cancel));
  auto body = vector::encode_ann_segment(*built, &cancel);
  if (!body) return fail(ann_segment_error(body.error()));
  const std::array<uint8_t, 32> config_hash =
      vector::ann_segment_config_hash(orvex::AnnBuildParams::defaults(metric_tag));
  orvex::ZeroizedBytes plaintext =
      DZ_TRY(encode_segment_plaintext(fingerprint.digest, config_hash, collected.kinds, body->span(), &cancel));
  body->wipe();

  const int64_t segment_id = DZ_TRY(persist_ann_index_txn(conn));
  std::vector<uint8_t> sealed;
  {
    storage::Key32 segment_key = storage::random_key32();
    {
      storage::DataMacKeys keys = storage::derive_region_content_keys(segment_key);
      sealed = storage::encrypt_payload(keys, static_cast<uint64_t>(segment_id), plaintext.span());
    }
    plaintext.wipe();
    auto digest = vector::blake3_with_cancel(sealed, &cancel);
    if (!digest) return fail(ann_segment_error(digest.error()));
    storage::WrappedKey wrapped = storage::wrap_key32(*region.atom_wrap_key, segment_key);
    struct WipeWrapped {
      storage::WrappedKey& key;
      ~WipeWrapped() { secure_zero(key.data(), key.size()); }
    } wipe_wrapped{wrapped};
    DZ_CHECK(check_cancel(cancel));

    DZ_CHECK(invalidate_sealed_ann_segment(db, conn, region.region_id, region.atom_table, guard));

    const std::string table = annseg_table_name(region.region_id, region.atom_table);
    SealInput in;
    in.segment_id = segment_id;
    in.wrapped = &wrapped;
    in.table = table;
    in.sealed = sealed;
    in.manifest.segment_b3 = *digest;
    in.manifest.content_fingerprint = fingerprint.digest;
    in.manifest.n = n;
    in.manifest.chunk_count = static_cast<uint32_t>(annseg_chunk_count(sealed.size()));
    in.manifest.dim = region.dim;
    in.manifest.metric_tag = metric_tag;
    PendingAtomKeys pending(&guard, 1);
    auto outcome = settle_pending_atom_keys(seal_ann_segment(db, conn, pending, region, in), pending);
    if (!outcome) {
      MemoryError error = std::move(outcome).error();
      if (auto cleaned = discard_annseg(db, conn, region.region_id, table); !cleaned)
        return fail(MemoryError::invalid_data(error.display() + "; additionally failed to clean pending sealed segment: " +
                                              cleaned.error().display()));
      return fail(std::move(error));
    }
    return outcome;
  }
}

}  // namespace dz::mem
