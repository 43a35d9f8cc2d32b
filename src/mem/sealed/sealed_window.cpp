#include "mem/sealed/sealed_window.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "mem/atoms/clock.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/recall/supersedes_edges.hpp"
#include "mem/sealed/payload_containment.hpp"
#include "mem/sealed/sealed_cache_acquire.hpp"
#include "mem/sealed/sealed_scan.hpp"
#include "mem/sealed/sealed_search.hpp"

namespace dz::mem {

namespace {

// The tail's row of atom `id`, or the tail's end.
SealedTail::const_iterator find_tail_row(const SealedTail& tail, int64_t id) {
  auto row = std::lower_bound(tail.begin(), tail.end(), id,
                              [](const std::shared_ptr<const TailRow>& r, int64_t v) { return r->row.id < v; });
  return row != tail.end() && (*row)->row.id == id ? row : tail.end();
}

// Which atoms of the window's view are live atoms of the region (the cached
// ones whose keys the cache's stamp proves live, and the live rows above
// the index), with their expiry.
struct RegionView {
  const SealedAtomStore* store = nullptr;
  const SealedTail& tail;

  // Whether `id` is a live atom of the region that has not expired by `now`.
  bool live_unexpired(int64_t id, int64_t now) const {
    std::optional<int64_t> expires;
    if (auto at = store->atoms.find(id); at != store->atoms.end()) {
      expires = at->second.expires_at;
    } else {
      auto row = find_tail_row(tail, id);
      if (row == tail.end()) return false;
      expires = (*row)->row.expires_at;
    }
    return !expires || *expires > now;
  }
};

// Removes the hits that a live, unexpired atom of the region supersedes
// while they are live and unexpired themselves.
void drop_superseded(std::vector<SealedHit>& hits, const SupersedesEdges& edges, const RegionView& view) {
  if (edges.empty()) return;
  const int64_t now = std::max<int64_t>(unix_now_micros(), 0);
  std::erase_if(hits, [&](const SealedHit& h) {
    std::span<const int64_t> sources = edges.sources_of(h.id);
    if (sources.empty() || !view.live_unexpired(h.id, now)) return false;
    return std::any_of(sources.begin(), sources.end(), [&](int64_t src) { return view.live_unexpired(src, now); });
  });
}

SealedCandidate candidate_from_cache(const CachedAtom& atom, int64_t id, std::optional<float> distance) {
  SealedCandidate c;
  c.id = id;
  c.created_at = atom.created_at;
  c.distance = distance;
  c.score = atom.score;
  c.cached = &atom;
  return c;
}

// The hits above the index, opened by the tail scan, in batches of at most
// kMaxIdsPerStatement hits, each batch by ascending id. Their content stays
// in the tail's rows until a hit is made of them.
Result<void, MemoryError> add_tail_hits(std::span<const SealedHit> hits, const SealedTail& tail,
                                        const SealedWindowRequest& request, int64_t now, const CancelFlag& cancel,
                                        std::vector<SealedCandidate>& out) {
  for (size_t at = 0; at < hits.size(); at += kMaxIdsPerStatement) {
    std::vector<SealedHit> batch(hits.begin() + at, hits.begin() + at + std::min(kMaxIdsPerStatement, hits.size() - at));
    std::sort(batch.begin(), batch.end(), [](const SealedHit& a, const SealedHit& b) { return a.id < b.id; });
    for (const SealedHit& hit : batch) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      auto found = find_tail_row(tail, hit.id);
      if (found == tail.end())
        return fail(MemoryError::invalid_data(fmt::format("sealed hit {} is neither cached nor above the index", hit.id)));
      const SealedRow* row = &(*found)->row;
      if (row->expires_at && *row->expires_at <= now) continue;
      if (request.payload_filter != nullptr && !json_contains(row->payload, *request.payload_filter)) continue;
      DZ_CHECK(read_limit_charge_payload(ReadLimitKind::RowsRead, row->kind.size(), row->text.size(), row->payload));
      SealedCandidate c;
      c.id = row->id;
      c.created_at = row->created_at;
      c.distance = hit.distance;
      c.score = row->score;
      c.tail = found->get();
      out.push_back(c);
    }
  }
  return {};
}

}  // namespace

Result<SealedWindowResult, MemoryError> sealed_window_candidates(MemoryEngine& engine, const RegionHandle& region,
                                                                 const SealedWindowRequest& request,
                                                                 sql::Connection& conn, EngineLockGuard& guard,
                                                                 uint64_t window, const CancelFlag& cancel) {
  if (!region.encrypted() || !region.cache_slot) {
    std::fputs("sealed_window_candidates on plaintext region\n", stderr);
    std::abort();
  }
  core::DatabaseHandle& db = *engine.database();
  SealedCacheSlot& slot = *region.cache_slot;
  const int64_t high_water = region.max_atom_id ? region.max_atom_id->load() : 0;
  const SealedWriteCounter counter = read_sealed_write_counter(db);

  SealedWindowResult result;
  std::vector<SealedHit> hits;
  SealedTail tail;
  std::optional<AtomTableState> searched;
  {
    AcquiredSealedCache acquired =
        DZ_TRY(acquire_sealed_cache(engine, region, conn, guard, counter, high_water, request.counts_terms, cancel));
    if (acquired.cache != nullptr) {
      searched = acquired.cache->table_state;
      result.store = acquired.cache->store;
      hits = DZ_TRY(search_sealed_cache(*acquired.cache, request, window, conn, db, region, high_water, tail,
                                        cancel));
    }
  }
  const uint64_t c0 = hits.size();
  result.exhausted = c0 < window;
  // Hits that cannot be measured are no candidates; they counted above.
  std::erase_if(hits, [](const SealedHit& h) { return !h.distance.has_value(); });
  if (hits.empty()) {
    result.store.reset();
    return result;
  }
  // Every hit is an atom of the cache or a row of the tail, and both hold
  // only atoms whose keys were live under the write counter the cache was
  // found current for, which nothing has moved since: the engine lock keeps
  // erasures out.
  const RegionView view{result.store.get(), tail};
  if (!request.include_superseded) {
    std::shared_ptr<const SupersedesEdges> edges = DZ_TRY(supersedes_edges(db));
    drop_superseded(hits, *edges, view);
  }
  if (hits.empty()) {
    result.store.reset();
    return result;
  }

  const int64_t now = std::max<int64_t>(unix_now_micros(), 0);
  // The thread's rows-read limit cannot change during the call: without one
  // the cached candidates are not charged one by one.
  const bool rows_limited = read_limit_current(ReadLimitKind::RowsRead) != nullptr;
  std::vector<SealedHit> above;
  result.candidates.reserve(hits.size());
  {
    std::shared_lock lock(slot.mu);
    const SealedRegionCache* cache = region_cache(slot);
    if (searched && (cache == nullptr || cache->table_state != *searched))
      return fail(MemoryError::invalid_data(fmt::format(
          "atom table '{}' changed between sealed ranking and materialization; retry", region.atom_table)));
    for (const SealedHit& hit : hits) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      auto entry = result.store->atoms.find(hit.id);
      if (entry == result.store->atoms.end()) {
        above.push_back(hit);
        continue;
      }
      const CachedAtom& atom = entry->second;
      if (atom.expires_at && *atom.expires_at <= now) continue;
      if (request.payload_filter != nullptr && !json_contains(atom.payload, *request.payload_filter)) continue;
      if (rows_limited) DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::RowsRead, atom.charged_size));
      result.candidates.push_back(candidate_from_cache(atom, hit.id, hit.distance));
    }
  }
  DZ_CHECK(add_tail_hits(above, tail, request, now, cancel, result.candidates));
  if (!above.empty()) result.tail = std::move(tail);

  if (searched) {
    const AtomTableState state = DZ_TRY(atom_table_snapshot_state(db, region.atom_table));
    if (state != *searched) {
      std::unique_ptr<SealedAnnCache> stale;
      {
        std::unique_lock lock(slot.mu);
        if (const SealedRegionCache* cache = region_cache(slot); cache != nullptr && cache->table_state == *searched)
          stale = std::move(slot.cache);
      }
      guard.defer(std::move(stale));
      return fail(MemoryError::invalid_data(
          fmt::format("atom table '{}' changed during sealed recall; retry", region.atom_table)));
    }
  }
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return result;
}

}  // namespace dz::mem
