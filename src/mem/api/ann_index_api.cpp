// Persisting a region's ANN index and reporting how its cached index is
// served. Plaintext regions defer to the SQL side's persisted segments of
// the atom table's "embedding" column, with the region pinned and the
// engine lock released so other memory work goes on; encrypted regions are
// handled under the engine lock, since their keys and the sealed cache are
// read only there.
#include <optional>
#include <string>

#include <absl/container/flat_hash_set.h>

#include "core/pins.hpp"
#include "mem/annseg/annseg_persist.hpp"
#include "mem/api/memory_api.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"

namespace dz::mem::api {

namespace {

constexpr std::string_view kEmbeddingColumn = "embedding";

// Resolves and revalidates the region under a fresh engine lock, then runs
// `plain(conn)` with the region pinned and the lock released, or
// `sealed(conn, guard)` under the lock.
template <class Plain, class Sealed>
auto on_region(MemoryEngine& engine, std::string_view region_in, const CancelFlag& cancel, Plain&& plain,
               Sealed&& sealed)
    -> decltype(plain(std::declval<sql::Connection&>(), std::declval<const RegionHandle&>())) {
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  const std::string name = ascii_lowercase(region_in);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  std::optional<EngineLockGuard> guard;
  guard.emplace(engine.database());
  EngineConnection conn = DZ_TRY(engine.connect());
  if (auto valid = engine.revalidate_region(*conn, region, name, false); !valid) {
    engine.defer_detach_on_not_found(name, region.region_id, valid.error(), *guard);
    conn.reset();
    return fail(std::move(valid).error());
  }
  if (region.encrypted()) {
    auto out = sealed(*conn, region, *guard);
    conn.reset();
    if (!out) engine.defer_detach_on_not_found(name, region.region_id, out.error(), *guard);
    return out;
  }
  const core::RegionPin pin = engine.database()->pin_region(static_cast<uint64_t>(region.region_id));
  guard.reset();
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  auto out = plain(*conn, region);
  if (!out && out.error().is(MemoryErrorKind::RegionNotFound))
    engine.shared()->detach_attached_region(name, region.region_id).reset();
  return out;
}

}  // namespace

Result<sql::AnnSegmentManifest, MemoryError> persist_ann_index(MemoryEngine& engine, std::string_view region) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  return on_region(
      engine, region, cancel,
      [&](sql::Connection& conn, const RegionHandle& r) -> Result<sql::AnnSegmentManifest, MemoryError> {
        auto manifest = conn.persist_ann_index(r.atom_table, kEmbeddingColumn);
        if (!manifest) return fail(MemoryError(std::move(manifest).error()));
        return *manifest;
      },
      [&](sql::Connection& conn, const RegionHandle& r, EngineLockGuard& guard) {
        return persist_ann_index_sealed(db, conn, r, guard, cancel);
      });
}

void persist_grown_regions(MemoryEngine& engine) {
  absl::flat_hash_set<std::string> plain_tables;
  for (const auto& [name, region] : engine.shared()->regions_grown(kPersistOnCloseMinAtomId)) {
    if (!region.encrypted() && !plain_tables.insert(region.atom_table).second) continue;
    (void)persist_ann_index(engine, name);
  }
}

Result<std::optional<AnnCacheSource>, MemoryError> ann_cache_status(MemoryEngine& engine, std::string_view region) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  using Out = Result<std::optional<AnnCacheSource>, MemoryError>;
  Out status = on_region(
      engine, region, cancel,
      [&](sql::Connection& conn, const RegionHandle& r) -> Out {
        auto cached = conn.ann_cache_status(r.atom_table, kEmbeddingColumn);
        if (!cached) return fail(MemoryError(std::move(cached).error()));
        if (!*cached) return std::optional<AnnCacheSource>();
        return AnnCacheSource{(*cached)->loaded, (*cached)->segment_b3, std::move((*cached)->refusal)};
      },
      [&](sql::Connection&, const RegionHandle& r, EngineLockGuard&) -> Out {
        const AtomTableState now = DZ_TRY(atom_table_snapshot_state(db, r.atom_table));
        std::shared_lock lock(r.cache_slot->mu);
        const SealedRegionCache* cache = region_cache(*r.cache_slot);
        // A cache made before the table last changed no longer serves recall.
        if (cache == nullptr || cache->table_state != now) return std::optional<AnnCacheSource>();
        AnnCacheSource source;
        source.loaded = cache->segment_digest.has_value();
        if (source.loaded) source.segment_b3 = *cache->segment_digest;
        source.refusal = cache->refusal;
        return std::optional<AnnCacheSource>(std::move(source));
      });
  if (!status) return status;
  // A cancellation that arrives while the status was read discards it.
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return status;
}

}  // namespace dz::mem::api
