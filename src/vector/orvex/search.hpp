// The search side: exact scan, graph beam search and binary-code search over
// the cells a filter admits, with the candidate order every route returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/orvex/distance.hpp"
#include "vector/orvex/error.hpp"

namespace dz::orvex {

struct OrvexIndex;

struct SearchCandidate {
  uint32_t id = 0;
  float score = 0.0f;
  bool operator==(const SearchCandidate& o) const {
    return id == o.id && std::bit_cast<uint32_t>(score) == std::bit_cast<uint32_t>(o.score);
  }
};

// Score ascending under totalOrder, then id ascending: a total order.
inline bool candidate_order(const SearchCandidate& a, const SearchCandidate& b) {
  uint32_t ka = order_key(a.score), kb = order_key(b.score);
  return ka != kb ? ka < kb : a.id < b.id;
}
void sort_hits(std::vector<SearchCandidate>& hits);

// The metric's exact score of the query against stored point p. For cosine
// `query_norm` is the query's norm by the four-lane kernel.
float exact_score(const OrvexIndex& index, std::span<const float> query, double query_norm, uint32_t p);

// The order key of the quick SQ8 score (inner product: the exact score).
uint32_t sq8_score(const OrvexIndex& index, std::span<const float> query, uint32_t p);

// The min(k, admitted points) best candidates of the listed cells.
std::vector<SearchCandidate> exact_search(const OrvexIndex& index, std::span<const float> query,
                                          std::span<const uint64_t> cells, size_t k);

// At most k candidates of the listed cells by walking the graph.
std::vector<SearchCandidate> graph_search(const OrvexIndex& index, std::span<const float> query,
                                          std::span<const uint64_t> cells, size_t k, size_t ef);

// Hamming narrowing, SQ8 narrowing, exact rescoring; the exact scan when the
// candidate factor is 0 or the pool would not be smaller than the admitted set.
OrvexResult<std::vector<SearchCandidate>> binary_code_search(const OrvexIndex& index, std::span<const float> query,
                                                             std::span<const uint64_t> cells, uint64_t admitted,
                                                             size_t k, size_t ef);

}  // namespace dz::orvex
