// An ANN search's hits made as a caller reads them (see
// orvex::RankedHits): a caller that stops early never pays for the merge
// and the conversion of the hits it does not read. Hit i is the i-th hit of
// AnnIndex::search with the same arguments, bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/ann.hpp"
#include "vector/orvex/ranked_hits.hpp"

namespace dz::vector {

class AnnRankedHits {
 public:
  AnnRankedHits() = default;
  // `row_ids`: the index's external row ids, which must outlive the hits.
  AnnRankedHits(orvex::RankedHits ranked, std::span<const uint64_t> row_ids, uint8_t metric);

  size_t size() const { return ranked_.size(); }
  bool empty() const { return ranked_.empty(); }
  // How many hits are made so far.
  size_t made() const { return ranked_.made(); }
  // Hit i (i < size()), made now with those before it if not yet.
  AnnHit at(size_t i) {
    if (i >= fetched_) fetch_row_ids_through(i);
    const orvex::SearchCandidate found = ranked_.first(i + 1)[i];
    return {row_ids_[found.id], l2_ ? std::sqrt(found.score) : found.score};
  }
  // Every hit.
  std::vector<AnnHit> all() &&;

 private:
  // Makes the hits from i on a stretch ahead and moves their row ids
  // toward the cache: a search's scoring streams every vector through it,
  // and the ids, looked up in the hits' order, would each wait on memory.
  void fetch_row_ids_through(size_t i);

  orvex::RankedHits ranked_;
  std::span<const uint64_t> row_ids_;
  bool l2_ = false;
  size_t fetched_ = 0;  // hits whose row ids were fetched toward the cache
};

using AnnRankedSearchResult = Result<AnnRankedHits, OrvexError>;

// AnnIndex::search with its hits made as read; `index` must outlive them.
AnnRankedSearchResult search_ranked(const AnnIndex& index, std::span<const float> query, size_t k, size_t width,
                                    std::span<const FilterTerm> filter, AnnRoute* route = nullptr);

}  // namespace dz::vector
