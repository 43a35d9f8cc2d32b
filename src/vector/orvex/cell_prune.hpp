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

#include <algorithm>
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

// What a prune of p's candidates learnt of each candidate it tested: it
// passed the first `passed` kept candidates (none of them rejects it), and
// when `rejected`, the next one rejects it. Whether r rejects q depends on
// p, q, r and alpha alone, so a prune of p's candidates made again under
// the same alpha (a search of p made again finds almost the same ones)
// takes these answers wherever its kept list begins as this one's did.
// On its own cache lines: a batch's prunes record side by side on
// different threads.
class alignas(64) PruneVerdicts {
 public:
  void clear() {
    tested_.clear();
    kept.clear();
  }
  void note(uint32_t q, size_t passed, bool rejected) {
    tested_.push_back((uint64_t{q} << 32) | (static_cast<uint64_t>(passed) << 1) | (rejected ? 1 : 0));
  }
  // Makes `find` ready, once every candidate is noted.
  void seal() { std::sort(tested_.begin(), tested_.end()); }
  bool find(uint32_t q, size_t& passed, bool& rejected) const {
    auto it = std::lower_bound(tested_.begin(), tested_.end(), uint64_t{q} << 32);
    if (it == tested_.end() || (*it >> 32) != q) return false;
    passed = static_cast<size_t>((*it & 0xFFFFFFFFu) >> 1);
    rejected = (*it & 1) != 0;
    return true;
  }

  std::vector<uint32_t> kept;  // the prune's kept candidates in order

 private:
  std::vector<uint64_t> tested_;  // (candidate, passed, rejected) packed, sorted once sealed
};

// `dists[i]` is metric.dist(p, ids[i]); p itself is skipped wherever it is
// listed. Requires the first `clean` candidates to form a pruned list under
// `alpha` (or `clean` 0). With `clean` 0, `record` (cleared first) takes
// what the prune learns, and `recall` gives what an earlier prune of p's
// candidates under `alpha` learnt; the result is the same.
Pruned robust_prune(const CellMetric& metric, size_t p, std::span<const uint32_t> ids, std::span<const float> dists,
                    size_t clean, double alpha, size_t r, PruneVerdicts* record = nullptr,
                    const PruneVerdicts* recall = nullptr);

}  // namespace dz::orvex
