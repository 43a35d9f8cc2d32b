#include "mem/maint/evolve.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mem/atoms/clock.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/maint/access_figures.hpp"
#include "mem/maint/cancellation.hpp"
#include "mem/maint/evolve_source.hpp"
#include "mem/maint/neighbor_search.hpp"
#include "mem/maint/similarity_policy.hpp"
#include "mem/recall/attachment_checks.hpp"
#include "mem/recall/recall.hpp"
#include "mem/sealed/ann_invalidation.hpp"

namespace dz::mem {
namespace {

// The source with its accesses: the stored count plus every recall the
// access table knows of (flushed first, under the write lock).
Result<EvolveSource, MemoryError> read_source_with_accesses(MemoryEngine& engine, const std::string& name,
                                                            const RegionHandle& region, int64_t atom_id) {
  core::DatabaseHandle& db = *engine.database();
  std::optional<EngineLockGuard> guard;
  guard.emplace(engine.database());
  auto conn = engine.connect();
  if (!conn) return fail(std::move(conn).error());
  auto valid = engine.revalidate_region(**conn, region, name, false);
  if (!valid) {
    engine.defer_detach_on_not_found(name, region.region_id, valid.error(), *guard);
    return fail(std::move(valid).error());
  }
  AccessFigures accesses;
  {
    std::unique_lock write_lock = guard->lock_memory_write();
    accesses = DZ_TRY(flush_and_read_access(engine, **conn, region.region_id, atom_id));
  }
  Result<EvolveSource, MemoryError> source = fail(MemoryError::interrupted());
  if (region.encrypted()) {
    source = read_evolve_source(db, **conn, name, region, atom_id);
    if (!source) engine.defer_detach_on_not_found(name, region.region_id, source.error(), *guard);
  } else {
    // Plaintext rows are read with the engine lock released, the region
    // pinned once more meanwhile.
    const core::RegionPin pin = db.pin_region(static_cast<uint64_t>(region.region_id));
    guard.reset();
    source = read_evolve_source(db, **conn, name, region, atom_id);
    if (!source && source.error().is(MemoryErrorKind::RegionNotFound))
      engine.shared()->detach_attached_region(name, region.region_id);
  }
  if (!source) return source;
  if (auto it = accesses.find(atom_id); it != accesses.end()) {
    int64_t total = 0;
    if (__builtin_add_overflow(source->access_count, static_cast<int64_t>(it->second.recall_count), &total))
      total = std::numeric_limits<int64_t>::max();
    source->access_count = total;
  }
  return source;
}

Result<EvolveOutcome, MemoryError> evolve_unsettled(MemoryEngine& engine, std::string_view region_in, int64_t atom_id,
                                                    uint64_t neighbors, float max_distance) {
  if (std::isnan(max_distance) || std::isinf(max_distance) || max_distance < 0.0f)
    return fail(MemoryError::invalid_data("similarity distance ceiling must be finite and non-negative"));
  const CancelFlag cancel = engine.database()->cancel_token();
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  const std::string name = ascii_lowercase(region_in);
  const RegionHandle region = DZ_TRY(engine.resolve_region(name));
  const core::RegionPin pin = DZ_TRY(check_attached(engine, name, region, cancel));

  EvolveSource source = DZ_TRY(read_source_with_accesses(engine, name, region, atom_id));

  const uint64_t k = neighbors == std::numeric_limits<uint64_t>::max() ? neighbors : neighbors + 1;
  RecallQuery query = RecallQuery::standard(std::nullopt, k);
  query.embedding = source.embedding;
  query.weights = RecallWeights{1.0f, 0.0f, 0.0f, 0.0f};
  std::vector<AtomHit> recalled = DZ_TRY(recall_core(engine, name, std::move(query), false, false, std::nullopt, cancel));
  std::vector<NeighborHit> hits;
  hits.reserve(recalled.size());
  for (AtomHit& hit : recalled) {
    hits.push_back(NeighborHit{hit.id, hit.distance});
    scrub_hit(hit);
  }
  const std::vector<SimilarityLink> links = select_similarity_neighbors(hits, atom_id, neighbors, max_distance);
  const float importance = evolve_importance(source.access_count, source.created_at, unix_now_micros());

  EngineLockGuard guard = engine.lock_engine();
  std::unique_lock write_lock = guard.lock_memory_write();
  EngineConnection conn = DZ_TRY(engine.connect());
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  if (region.encrypted()) {
    engine.memory_shared()->sealed_write_counter.fetch_add(1);
    DZ_CHECK(invalidate_sealed_ann_segment(engine, *conn, region, guard));
  }
  auto written = upsert_similarity_policy(engine, *conn, name, region, atom_id, links, cancel, {}, neighbors,
                                          max_distance, importance);
  if (!written) {
    engine.defer_detach_on_not_found(name, region.region_id, written.error(), guard);
    return fail(std::move(written).error());
  }
  if (region.cache_slot) guard.defer(region.cache_slot->take());
  conn.reset();
  write_lock.unlock();
  return EvolveOutcome{written->links_added, importance};
}

}  // namespace

float evolve_importance(int64_t access_count, int64_t created_at, int64_t now) {
  int64_t age = 0;
  if (__builtin_sub_overflow(now, created_at, &age))
    age = now < created_at ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (age < 0) age = 0;
  float a = static_cast<float>(age);
  a = a / 1000000.0f;
  a = a / 86400.0f;
  a = a * -0.6931472f;
  a = a / 30.0f;
  const float decay = expf(a);
  return (log1pf(static_cast<float>(access_count)) + 1.0f) * decay;
}

Result<EvolveOutcome, MemoryError> evolve(MemoryEngine& engine, std::string_view region, int64_t atom_id,
                                          uint64_t neighbors, float max_distance) {
  return settled(evolve_unsettled(engine, region, atom_id, neighbors, max_distance));
}

}  // namespace dz::mem
