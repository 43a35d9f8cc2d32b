#include "mem/sealed/sealed_search.hpp"

#include <algorithm>
#include <cmath>

#include "mem/atoms/clock.hpp"
#include "mem/sealed/sealed_scan.hpp"
#include "vector/orvex/point.hpp"

namespace dz::mem {

namespace {

constexpr size_t kInsertionSortLimit = 20;

// 0: a number, 1: NaN (ranked after every number, by id, so the order
// stays strict), 2: no distance.
int distance_class(const SealedHit& h) {
  if (!h.distance) return 2;
  return std::isnan(*h.distance) ? 1 : 0;
}

bool hit_before(const SealedHit& a, const SealedHit& b) {
  const int ca = distance_class(a), cb = distance_class(b);
  if (ca != cb) return ca < cb;
  if (ca == 0) return *a.distance < *b.distance;
  return a.id < b.id;
}

uint64_t saturating_times4(uint64_t x) { return x > UINT64_MAX / 4 ? UINT64_MAX : 4 * x; }

bool is_zero_query(std::span<const float> query) {
  return std::all_of(query.begin(), query.end(), [](float x) { return x == 0.0f; });
}

}  // namespace

void sort_sealed_hits(std::vector<SealedHit>& hits) {
  if (hits.size() > kInsertionSortLimit) {
    std::stable_sort(hits.begin(), hits.end(), hit_before);
    return;
  }
  for (size_t i = 1; i < hits.size(); ++i)
    for (size_t j = i; j > 0 && hit_before(hits[j], hits[j - 1]); --j) std::swap(hits[j], hits[j - 1]);
}

Result<std::optional<float>, MemoryError> sealed_exact_distance(std::span<const float> query,
                                                                std::span<const float> row, EmbeddingMetric metric) {
  const size_t d = std::min(query.size(), row.size());
  double dot = 0, qq = 0, rr = 0, sq = 0;
  for (size_t i = 0; i < d; ++i) {
    const double q = query[i], r = row[i];
    dot += q * r;
    qq += q * q;
    rr += r * r;
    sq += (q - r) * (q - r);
  }
  double distance = 0;
  switch (metric) {
    case EmbeddingMetric::Cosine: {
      const double norms = std::sqrt(qq) * std::sqrt(rr);
      if (d == 0 || norms == 0) return std::optional<float>();
      distance = 1.0 - dot / norms;
      break;
    }
    case EmbeddingMetric::L2: distance = std::sqrt(sq); break;
    case EmbeddingMetric::Inner: distance = -dot; break;
  }
  const float narrowed = static_cast<float>(distance);
  if (!std::isfinite(narrowed)) return fail(MemoryError::invalid_data("vector distance is outside the finite f32 range"));
  return std::optional<float>(narrowed);
}

Result<std::vector<SealedHit>, MemoryError> search_sealed_cache(const SealedRegionCache& cache,
                                                                const SealedWindowRequest& request, uint64_t window,
                                                                sql::Connection& conn, core::DatabaseHandle& db,
                                                                const RegionHandle& region, int64_t high_water,
                                                                SealedTail& tail,
                                                                const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  std::vector<SealedHit> hits;

  bool search_index = true;
  vector::AttributeFilter filter;
  if (!request.kinds.empty()) {
    vector::FilterTerm term{0, {}};
    for (const std::string& kind : request.kinds) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      if (auto code = cache.kind_codes.find(kind); code != cache.kind_codes.end()) term.values.push_back(code->second);
    }
    if (!term.values.empty()) filter = orvex::orvex_normalize_filter({std::move(term)});
    search_index = !filter.empty();
  }
  if (search_index) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(window, SIZE_MAX));
    const uint64_t breadth = std::max<uint64_t>(saturating_times4(window), cache.index.index().params.beam_width);
    auto found = cache.index.search(request.query, k, static_cast<size_t>(std::min<uint64_t>(breadth, SIZE_MAX)),
                                    filter);
    if (!found) return fail(MemoryError::invalid_data("sealed ANN search failed: " + found.error().display()));
    const bool zero_query = region.metric == EmbeddingMetric::Cosine && is_zero_query(request.query);
    hits.reserve(found->size());
    for (const vector::AnnHit& hit : *found) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      const int64_t id = static_cast<int64_t>(hit.row_id);
      SealedHit out{id, std::nullopt};
      if (!zero_query && !cache.zero_vector_ids.contains(id)) out.distance = hit.distance;
      hits.push_back(out);
    }
  }

  // Atoms added since the index was made are measured exactly; only those
  // above what earlier searches of this cache unsealed are opened now.
  const int64_t largest = static_cast<int64_t>(cache.index.max_row_id());
  if (largest < high_water) {
    SealedTailMemo::Held held = cache.tail_memo.held(largest);
    std::vector<SealedRow> fresh = DZ_TRY(scan_sealed_rows(conn, db, *region.atom_wrap_key, region.atom_table,
                                                           region.region_id, held.covered, &cancel));
    tail = std::move(held.rows);
    const size_t first_fresh = tail.size();
    tail.reserve(first_fresh + fresh.size());
    for (SealedRow& row : fresh) tail.push_back(SealedTailMemo::share(std::move(row)));
    cache.tail_memo.extend(largest, held.covered, high_water, std::span(tail).subspan(first_fresh));
    const int64_t now = unix_now_micros();
    for (const auto& shared : tail) {
      const SealedRow& row = *shared;
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      if (!request.kinds.empty() &&
          std::find(request.kinds.begin(), request.kinds.end(), row.kind) == request.kinds.end())
        continue;
      if (row.expires_at && *row.expires_at <= now) continue;
      std::optional<float> distance = DZ_TRY(sealed_exact_distance(request.query, row.embedding, region.metric));
      hits.push_back(SealedHit{row.id, distance});
    }
  }
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  sort_sealed_hits(hits);
  if (hits.size() > window) hits.resize(static_cast<size_t>(window));
  return hits;
}

}  // namespace dz::mem
