#include "vector/orvex/cell_prune.hpp"

#include <algorithm>
#include <cmath>

#include "vector/orvex/distance.hpp"

namespace dz::orvex {

namespace {

// A sort entry packs (distance key, candidate index) so that the integer
// order is the stable distance order.
using Entry = uint64_t;
inline Entry entry(uint32_t key, size_t index) { return (static_cast<uint64_t>(key) << 32) | index; }
inline size_t index_of(Entry e) { return static_cast<size_t>(e & 0xFFFFFFFFu); }

// The index in `group` (at most four) of the first r with d_pq >= h d(r, q),
// or the group's size. With estimates, each one that settles the test by
// its slack is taken (the products with h widened by a relative 2^-50 for
// their rounding), and the exact distance is computed only where it does
// not.
size_t group_rejecter(const CellMetric& metric, size_t q, float d_pq, double h, std::span<const uint32_t> group) {
  const double target = static_cast<double>(d_pq);
  if (!metric.screens()) {
    float d_rq[4];
    metric.dists_from(q, group, d_rq);
    for (size_t k = 0; k < group.size(); ++k) {
      if (target >= h * static_cast<double>(d_rq[k])) return k;
    }
    return group.size();
  }
  double est[4];
  metric.estimates_from(q, group, est);
  const double slack = metric.slack();
  for (size_t k = 0; k < group.size(); ++k) {
    if (!std::isnan(est[k]) && !std::isnan(target)) {
      const double high = h * (est[k] + slack), low = h * (est[k] - slack);
      if (target >= high + std::fabs(high) * 0x1p-50) return k;
      if (target < low - std::fabs(low) * 0x1p-50) continue;
    }
    if (target >= h * static_cast<double>(metric.dist(q, group[k]))) return k;
  }
  return group.size();
}

// The index of the first of `kept` that rejects q, or kept's size: every
// one before it was tested and does not.
size_t first_rejecter(const CellMetric& metric, size_t q, float d_pq, double h, std::span<const uint32_t> kept) {
  for (size_t i = 0; i < kept.size(); i += 4) {
    const std::span<const uint32_t> group = kept.subspan(i, std::min<size_t>(4, kept.size() - i));
    const size_t k = group_rejecter(metric, q, d_pq, h, group);
    if (k < group.size()) return i + k;
  }
  return kept.size();
}

}  // namespace

Pruned robust_prune(const CellMetric& metric, size_t p, std::span<const uint32_t> ids, std::span<const float> dists,
                    size_t clean, double alpha, size_t r, PruneVerdicts* record, const PruneVerdicts* recall) {
  // Scratch per thread: prunes run on every pool thread, several per point.
  thread_local std::vector<Entry> by_distance;
  thread_local std::vector<uint32_t> fresh_kept;
  by_distance.clear();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != p) by_distance.push_back(entry(order_key(dists[i]), i));
  }
  std::sort(by_distance.begin(), by_distance.end());
  const double h = metric.inner_product() ? alpha : alpha * alpha;
  Pruned out;
  out.ids.reserve(r);
  out.dists.reserve(r);
  fresh_kept.clear();
  if (record != nullptr) record->clear();
  // How many of the kept candidates so far are, in order, the first ones
  // `recall`'s prune kept: a verdict it gives about those holds here.
  size_t shared = 0;
  // Each candidate tested is scored from its own vector against the kept
  // ones (in the cache after their first test); the candidates' vectors lie
  // anywhere in memory, so the one after next starts loading now. A clean
  // candidate is tested only against kept candidates from outside the
  // prefix: while there are none (most of a full list's re-prune after one
  // back edge), its vector is not read, and fetching it would only crowd
  // out the reads that are waited on.
  constexpr size_t kAhead = 2;
  auto fetch = [&](size_t k) {
    if (k >= by_distance.size()) return;
    const size_t i = index_of(by_distance[k]);
    if (i < clean && fresh_kept.empty()) return;
    metric.prefetch_vectors({&ids[i], 1});
  };
  for (size_t k = 0; k < kAhead; ++k) fetch(k);
  for (size_t k = 0; k < by_distance.size() && out.ids.size() < r; ++k) {
    fetch(k + kAhead);
    const size_t i = index_of(by_distance[k]);
    const uint32_t q = ids[i];
    if (k > 0 && ids[index_of(by_distance[k - 1])] == q) continue;
    const bool from_clean = i < clean;
    // A clean candidate meets only kept candidates from outside the prefix.
    const std::span<const uint32_t> testers = from_clean ? std::span<const uint32_t>(fresh_kept) : out.ids;
    size_t known_passed = 0;
    size_t passed;
    bool rejected;
    if (recall != nullptr && recall->find(q, passed, rejected)) {
      if (rejected && passed < shared) continue;
      known_passed = std::min(passed, shared);
    }
    const size_t rejecter = known_passed + first_rejecter(metric, q, dists[i], h, testers.subspan(known_passed));
    if (record != nullptr) record->note(q, rejecter, rejecter < testers.size());
    if (rejecter < testers.size()) continue;
    out.ids.push_back(q);
    out.dists.push_back(dists[i]);
    if (!from_clean) fresh_kept.push_back(q);
    if (recall != nullptr && shared + 1 == out.ids.size() && shared < recall->kept.size() && recall->kept[shared] == q) {
      ++shared;
    }
  }
  if (record != nullptr) {
    record->kept = out.ids;
    record->seal();
  }
  return out;
}

}  // namespace dz::orvex
