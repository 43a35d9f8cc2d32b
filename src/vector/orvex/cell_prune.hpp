// Robust pruning of a candidate list inside a cell: candidates in ascending
// distance (a stable order: equal distances keep list order, and a
// candidate listed twice in a row of equal distances keeps its first
// place), each kept unless a kept candidate r has d(p, q) >= H d(r, q)
// (H = alpha for the inner-product metric, alpha squared otherwise), at
// most R kept.
//
// The candidates come with their distances from p. When the first `clean`
// candidates are a list that pruning under the same alpha keeps exactly as
// it stands (a pruned list), none of them can be rejected by another of
// them: in the merged order each still meets a subset of the candidates
// that failed to reject it before. They are tested against the other kept
// candidates only, which turns the re-prune of a full list that gained one
// back edge from some R^2 / 2 distances into some R. The result is the one
// testing every pair gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/orvex/cell_metric.hpp"

namespace dz::orvex {

// The kept candidates in order, with their distances from p.
struct Pruned {
  std::vector<uint32_t> ids;
  std::vector<float> dists;
};

// `dists[i]` is metric.dist(p, ids[i]); p itself is skipped wherever it is
// listed. Requires the first `clean` candidates to form a pruned list under
// `alpha` (or `clean` 0).
Pruned robust_prune(const CellMetric& metric, size_t p, std::span<const uint32_t> ids, std::span<const float> dists,
                    size_t clean, double alpha, size_t r);

}  // namespace dz::orvex
