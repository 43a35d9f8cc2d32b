#include "mem/sealed/sealed_search.hpp"

#include <algorithm>
#include <cmath>

#include "mem/atoms/clock.hpp"
#include "mem/sealed/sealed_scan.hpp"
#include "vector/orvex/distance.hpp"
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
    // The index returns its hits in distance order ahead of the rows above
    // it: the sorted head is kept, the rest sorted and merged after it,
    // which a merge does stably (the head first at equal distances).
    const auto head_end = std::is_sorted_until(hits.begin(), hits.end(), hit_before);
    std::stable_sort(head_end, hits.end(), hit_before);
    std::inplace_merge(hits.begin(), head_end, hits.end(), hit_before);
    return;
  }
  for (size_t i = 1; i < hits.size(); ++i)
    for (size_t j = i; j > 0 && hit_before(hits[j], hits[j - 1]); --j) std::swap(hits[j], hits[j - 1]);
}

namespace {

constexpr size_t kSumGroup = 8;

const uint8_t* row_bytes(const SealedRow* row) { return reinterpret_cast<const uint8_t*>(row->embedding.data()); }

// A distance from its sums: `a` sums (q - r)^2 under L2, else q * r; `qq`
// and `rr` the sums of squares.
Result<std::optional<float>, MemoryError> distance_from_sums(EmbeddingMetric metric, double a, double qq, double rr) {
  double distance = 0;
  switch (metric) {
    case EmbeddingMetric::Cosine: {
      const double norms = std::sqrt(qq) * std::sqrt(rr);
      if (norms == 0) return std::optional<float>();
      distance = 1.0 - a / norms;
      break;
    }
    case EmbeddingMetric::L2: distance = std::sqrt(a); break;
    case EmbeddingMetric::Inner: distance = -a; break;
  }
  const float narrowed = static_cast<float>(distance);
  if (!std::isfinite(narrowed)) return fail(MemoryError::invalid_data("vector distance is outside the finite f32 range"));
  return std::optional<float>(narrowed);
}

}  // namespace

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
  return distance_from_sums(metric, metric == EmbeddingMetric::L2 ? sq : dot, qq, rr);
}

Result<std::vector<std::optional<float>>, MemoryError> sealed_exact_distances(std::span<const float> query,
                                                                              std::span<const SealedRow* const> rows,
                                                                              EmbeddingMetric metric,
                                                                              const CancelFlag& cancel) {
  // Rows of the query's width; each other row is measured alone.
  std::vector<size_t> wide;
  wide.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!query.empty() && rows[i]->embedding.size() == query.size()) wide.push_back(i);
  }
  double qq = 0;
  for (float q : query) qq += static_cast<double>(q) * static_cast<double>(q);
  std::vector<std::pair<double, double>> sums(rows.size());  // (a, rr) of the wide rows
  const bool l2 = metric == EmbeddingMetric::L2;
  for (size_t at = 0; at < wide.size(); at += kSumGroup) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const size_t count = std::min(kSumGroup, wide.size() - at);
    const uint8_t* group[kSumGroup];
    const uint8_t* next[kSumGroup];
    for (size_t k = 0; k < kSumGroup; ++k) {
      group[k] = row_bytes(rows[wide[at + (k < count ? k : 0)]]);
      next[k] = row_bytes(rows[wide[std::min(at + kSumGroup + k, wide.size() - 1)]]);
    }
    double a[kSumGroup], rr[kSumGroup] = {};
    orvex::sequential_sums_f64_x8(query, group, next, l2, a, rr);
    for (size_t k = 0; k < count; ++k) sums[wide[at + k]] = {a[k], rr[k]};
  }
  std::vector<std::optional<float>> out;
  out.reserve(rows.size());
  auto next_wide = wide.begin();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (next_wide != wide.end() && *next_wide == i) {
      ++next_wide;
      out.push_back(DZ_TRY(distance_from_sums(metric, sums[i].first, qq, sums[i].second)));
    } else {
      out.push_back(DZ_TRY(sealed_exact_distance(query, rows[i]->embedding, metric)));
    }
  }
  return out;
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
    std::vector<const SealedRow*> measured;
    measured.reserve(tail.size());
    for (const auto& shared : tail) {
      const SealedRow& row = shared->row;
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      if (!request.kinds.empty() &&
          std::find(request.kinds.begin(), request.kinds.end(), row.kind) == request.kinds.end())
        continue;
      if (row.expires_at && *row.expires_at <= now) continue;
      measured.push_back(&row);
    }
    const std::vector<std::optional<float>> distances =
        DZ_TRY(sealed_exact_distances(request.query, measured, region.metric, cancel));
    for (size_t i = 0; i < measured.size(); ++i) hits.push_back(SealedHit{measured[i]->id, distances[i]});
  }
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  sort_sealed_hits(hits);
  if (hits.size() > window) hits.resize(static_cast<size_t>(window));
  return hits;
}

}  // namespace dz::mem
