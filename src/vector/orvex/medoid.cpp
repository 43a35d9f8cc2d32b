// Cell medoids, the global medoid, the medoid chain and the random overlay.
#include <algorithm>
#include <numeric>

#include "base/chacha.hpp"
#include "vector/orvex/construct_steps.hpp"
#include "vector/orvex/distance.hpp"

namespace dz::orvex {

namespace {

// The member nearest to the centroid, lowest id on ties (strictly-smaller rule).
template <class Ids>
uint32_t nearest_to_centroid(const PointStore& store, const Ids& ids, std::span<const float> centroid, uint8_t metric) {
  uint32_t best = ids[0];
  float best_d = metric_distance(metric, centroid, store.vector(best));
  for (size_t i = 1; i < ids.size(); ++i) {
    float d = metric_distance(metric, centroid, store.vector(ids[i]));
    if (total_less(d, best_d)) {
      best = ids[i];
      best_d = d;
    }
  }
  return best;
}

struct AllPoints {
  size_t n;
  uint32_t operator[](size_t i) const { return static_cast<uint32_t>(i); }
  size_t size() const { return n; }
};

constexpr uint64_t kOverlayTag = 0x4F5645524C415900ull;  // "OVERLAY" and a zero byte

}  // namespace

std::vector<uint32_t> cell_medoids(const PointStore& store, std::span<const PartitionCell> cells, uint8_t metric) {
  std::vector<uint32_t> out(cells.size());
  for (size_t c = 0; c < cells.size(); ++c) {
    const auto& m = cells[c].members;
    if (m.size() == 1) {
      out[c] = m[0];
      continue;
    }
    std::vector<float> centroid = cell_centroid(store, m);
    out[c] = nearest_to_centroid(store, m, centroid, metric);
  }
  return out;
}

std::vector<uint32_t> scan_only_medoids(std::span<const PartitionCell> cells) {
  std::vector<uint32_t> out(cells.size());
  for (size_t c = 0; c < cells.size(); ++c) out[c] = cells[c].members.front();
  return out;
}

uint32_t compute_global_medoid(const PointStore& store, uint8_t metric) {
  const size_t n = store.count();
  std::vector<uint32_t> all(n);
  std::iota(all.begin(), all.end(), 0u);
  std::vector<float> centroid = cell_centroid(store, all);
  if (n == 1) return 0;
  return nearest_to_centroid(store, AllPoints{n}, centroid, metric);
}

OrvexResult<void> link_medoid_chain(std::span<const uint32_t> medoids, GraphBuilder& builder) {
  for (size_t i = 0; i + 1 < medoids.size(); ++i) {
    DZ_CHECK(builder.add_edge(medoids[i], medoids[i + 1]));
    DZ_CHECK(builder.add_edge(medoids[i + 1], medoids[i]));
  }
  return {};
}

void add_random_overlay(size_t n, uint64_t m_random, uint64_t seed, GraphBuilder& builder) {
  if (m_random == 0 || n <= 1) return;
  ChaCha12Rng rng = ChaCha12Rng::from_u64(splitmix64(seed + kOverlayTag));
  const uint64_t rounds = std::min<uint64_t>(n - 1, m_random / 2);
  std::vector<uint32_t> perm(n);
  for (uint64_t r = 0; r < rounds; ++r) {
    std::iota(perm.begin(), perm.end(), 0u);
    for (size_t i = n - 1; i >= 1; --i) std::swap(perm[i], perm[rng.next_below(static_cast<uint32_t>(i + 1))]);
    for (size_t k = 0; k < n; ++k) {
      if (perm[k] == k) continue;
      // Both ids are below n, so the range checks cannot fail.
      (void)builder.add_edge(static_cast<uint32_t>(k), perm[k]);
      (void)builder.add_edge(perm[k], static_cast<uint32_t>(k));
    }
  }
}

}  // namespace dz::orvex
