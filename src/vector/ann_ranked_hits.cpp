#include "vector/ann_ranked_hits.hpp"

#include <cmath>
#include <utility>

namespace dz::vector {

AnnRankedHits::AnnRankedHits(orvex::RankedHits ranked, std::span<const uint64_t> row_ids, uint8_t metric)
    : ranked_(std::move(ranked)), row_ids_(row_ids), l2_(metric == orvex::kMetricL2) {}

namespace {

// Hits whose row ids are fetched at once.
constexpr size_t kRowIdsAhead = 64;

}  // namespace

void AnnRankedHits::fetch_row_ids_through(size_t i) {
  const std::span<const orvex::SearchCandidate> made = ranked_.first(i + kRowIdsAhead);
  for (size_t j = fetched_; j < made.size(); ++j) __builtin_prefetch(&row_ids_[made[j].id]);
  fetched_ = made.size();
}

std::vector<AnnHit> AnnRankedHits::all() && {
  const std::vector<orvex::SearchCandidate> found = std::move(ranked_).all();
  // Thousands of hits for a wide pool: written in place, the metric's
  // branch taken once rather than per hit.
  std::vector<AnnHit> hits(found.size());
  if (l2_) {
    for (size_t i = 0; i < found.size(); ++i) hits[i] = {row_ids_[found[i].id], std::sqrt(found[i].score)};
  } else {
    for (size_t i = 0; i < found.size(); ++i) hits[i] = {row_ids_[found[i].id], found[i].score};
  }
  return hits;
}

}  // namespace dz::vector
