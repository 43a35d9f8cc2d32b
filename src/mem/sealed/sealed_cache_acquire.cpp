#include "mem/sealed/sealed_cache_acquire.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/secure.hpp"
#include "base/thread_pool.hpp"
#include "mem/annseg/annseg_record.hpp"
#include "mem/sealed/ann_invalidation.hpp"
#include "mem/sealed/sealed_scan.hpp"
#include "mem/sealed/segment_fingerprint.hpp"
#include "mem/sealed/segment_load.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::mem {

namespace {

// Rows whose embeddings one pool index copies and wipes.
constexpr size_t kRowsPerStretch = 512;

// Installs `cache` (dropping the held one after the engine lock), then
// hands the holder back read-locked with whatever it holds by then.
AcquiredSealedCache install_and_search(SealedCacheSlot& slot, std::unique_lock<std::shared_mutex>& write,
                                       std::unique_ptr<SealedRegionCache> cache, EngineLockGuard& guard) {
  std::unique_ptr<SealedAnnCache> old = std::move(slot.cache);
  slot.cache = std::move(cache);
  write.unlock();
  guard.defer(std::move(old));
  AcquiredSealedCache out{std::shared_lock(slot.mu), nullptr};
  out.cache = region_cache(slot);
  return out;
}

AcquiredSealedCache search_what_is_held(SealedCacheSlot& slot) {
  AcquiredSealedCache out{std::shared_lock(slot.mu), nullptr};
  out.cache = region_cache(slot);
  return out;
}

}  // namespace

Result<std::unique_ptr<SealedRegionCache>, MemoryError> rebuild_sealed_cache(const RegionHandle& region,
                                                                             sql::Connection& conn,
                                                                             core::DatabaseHandle& db,
                                                                             const SealedWriteCounter& counter,
                                                                             const AtomTableState& state,
                                                                             const CancelFlag& cancel) {
  std::vector<SealedRow> rows = DZ_TRY(
      scan_sealed_rows(conn, db, *region.atom_wrap_key, region.atom_table, region.region_id, std::nullopt, &cancel));
  if (rows.empty()) return std::unique_ptr<SealedRegionCache>();
  auto cache = std::make_unique<SealedRegionCache>();
  const bool cosine = region.metric == EmbeddingMetric::Cosine;
  // The index's rows as columns: each embedding copied once, into the
  // buffer the index keeps, at the place this pass gives it (rows of the
  // index's width, in order).
  constexpr size_t kLeftOut = SIZE_MAX;
  std::vector<size_t> place(rows.size(), kLeftOut);
  vector::AnnBuildColumns columns;
  columns.row_ids.reserve(rows.size());
  columns.attributes.resize(1);
  columns.attributes[0].reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    SealedRow& row = rows[i];
    auto [code, inserted] =
        cache->kind_codes.try_emplace(row.kind, static_cast<uint32_t>(cache->kind_codes.size()));
    CachedAtom cached;
    cached.expires_at = row.expires_at;
    cached.kind = row.kind;
    cached.text = std::move(row.text);
    cached.payload = std::move(row.payload);
    cached.charged_size = cached_atom_charge(cached.payload, cached.kind, cached.text);
    cached.created_at = row.created_at;
    cached.score = row.score;
    cached.confidence = row.confidence;
    cached.immutable = row.immutable;
    cache->store->atoms.insert_or_assign(row.id, std::move(cached));
    if (row.embedding.size() != region.dim) {
      if (!columns.first_wrong_width) columns.first_wrong_width.emplace(row.id, row.embedding.size());
      continue;
    }
    place[i] = columns.row_ids.size();
    columns.row_ids.push_back(static_cast<uint64_t>(row.id));
    columns.attributes[0].push_back(code->second);
  }
  // The copies, the zero tests and the wipe of each row's embedding depend
  // on that row alone: they run a stretch of rows per pool index, and the
  // zero vectors are noted in row order after.
  columns.vectors.resize_faulted_on_pool(columns.row_ids.size() * region.dim);
  std::vector<uint8_t> zero(rows.size(), 0);
  const size_t stretches = (rows.size() + kRowsPerStretch - 1) / kRowsPerStretch;
  ThreadPool::global().run_if_free(stretches, [&](size_t s) {
    const size_t end = std::min(rows.size(), (s + 1) * kRowsPerStretch);
    for (size_t i = s * kRowsPerStretch; i < end; ++i) {
      const std::vector<float>& embedding = rows[i].embedding;
      zero[i] = cosine && std::all_of(embedding.begin(), embedding.end(), [](float x) { return x == 0.0f; });
      if (place[i] != kLeftOut)
        std::copy(embedding.begin(), embedding.end(), columns.vectors.data() + place[i] * region.dim);
      rows[i].wipe_embedding();
    }
  });
  for (size_t i = 0; i < rows.size(); ++i)
    if (zero[i]) cache->zero_vector_ids.insert(rows[i].id);
  rows.clear();
  // The graph's construction stops at the recall's cancel flag, so a
  // cancelled recall gives its caller back at once; the next recall builds
  // again. An index finished before the flag was set is kept: the recall's
  // next check stops it, and the next recall does not pay for the build.
  auto built =
      vector::AnnIndex::build(std::move(columns), 1, ann_metric_tag(region.metric), region.dim, nullptr, &cancel);
  if (!built && built.error().kind == vector::AnnBuildError::Kind::Interrupted)
    return fail(MemoryError::interrupted());
  if (!built) return fail(MemoryError::invalid_data("sealed ANN index build: " + built.error().display()));
  const AtomTableState after = DZ_TRY(atom_table_snapshot_state(db, region.atom_table));
  if (after != state)
    return fail(MemoryError::invalid_data(fmt::format(
        "atom table '{}' changed while its sealed ANN cache was built; retry recall", region.atom_table)));
  cache->index = std::move(*built);
  cache->write_counter = counter;
  cache->table_state = state;
  return cache;
}

Result<AcquiredSealedCache, MemoryError> acquire_sealed_cache(MemoryEngine& engine, const RegionHandle& region,
                                                              sql::Connection& conn, EngineLockGuard& guard,
                                                              const SealedWriteCounter& counter, int64_t high_water,
                                                              bool counts_terms, const CancelFlag& cancel) {
  core::DatabaseHandle& db = *engine.database();
  SealedCacheSlot& slot = *region.cache_slot;
  const AtomTableState state0 = DZ_TRY(atom_table_snapshot_state(db, region.atom_table));
  {
    AcquiredSealedCache held{std::shared_lock(slot.mu), nullptr};
    const SealedRegionCache* cache = region_cache(slot);
    if (cache != nullptr && cache_is_reusable(*cache, counter, state0, high_water)) {
      held.cache = cache;
      return held;
    }
  }

  // The cache serves every later recall of the region, not this one: its
  // load or rebuild reads every row, which no request's read budget is sized
  // for, and a budget spent on it would refuse the first recall after an
  // open where the next one answers.
  sql::ReadBudgetScope unbudgeted(nullptr);
  std::optional<std::string> refusal;
  {
    std::unique_lock write(slot.mu);
    const AtomTableState state1 = DZ_TRY(atom_table_snapshot_state(db, region.atom_table));
    // Another user of the holder may have installed a current cache meanwhile.
    if (const SealedRegionCache* cache = region_cache(slot);
        cache != nullptr && cache_is_reusable(*cache, counter, state1, high_water)) {
      write.unlock();
      return search_what_is_held(slot);
    }
    std::optional<AnnSegmentRecord> record = DZ_TRY(read_annseg_record(conn, region.region_id));
    if (record) {
      SegmentLoadOutcome loaded = load_sealed_segment(region, conn, db, *record, state1, counter, counts_terms, cancel);
      switch (loaded.kind) {
        case SegmentLoadOutcome::Kind::Loaded: return install_and_search(slot, write, std::move(loaded.cache), guard);
        case SegmentLoadOutcome::Kind::Failed: return fail(std::move(*loaded.error));
        case SegmentLoadOutcome::Kind::Refused: refusal = std::move(loaded.reason); break;
      }
    }
  }
  // A refused segment is removed, so the next recall does not meet it again.
  if (refusal) DZ_CHECK(invalidate_sealed_ann_segment(engine, conn, region, guard));

  std::unique_lock write(slot.mu);
  const SealedWriteCounter now = read_sealed_write_counter(db);
  const AtomTableState state2 = DZ_TRY(atom_table_snapshot_state(db, region.atom_table));
  std::unique_ptr<SealedRegionCache> rebuilt = DZ_TRY(rebuild_sealed_cache(region, conn, db, now, state2, cancel));
  if (!rebuilt) {
    std::unique_ptr<SealedAnnCache> old = std::move(slot.cache);
    write.unlock();
    guard.defer(std::move(old));
    return AcquiredSealedCache{};
  }
  rebuilt->refusal = std::move(refusal);
  return install_and_search(slot, write, std::move(rebuilt), guard);
}

}  // namespace dz::mem
