#include "vector/orvex/cell_metric.hpp"

#include <algorithm>
#include <cmath>

#include "vector/orvex/distance.hpp"

namespace dz::orvex {

namespace {

// The positions of the group of eight from `i` (the last repeated in the
// spare lanes) and of the eight after it, to fetch while the group is
// summed (the group's own when none follow). Returns how many of the group
// are its own.
size_t group_of_eight(std::span<const uint32_t> ids, size_t i, uint32_t group[8], uint32_t ahead[8]) {
  const size_t m = std::min<size_t>(8, ids.size() - i);
  const size_t next = std::min(ids.size(), i + 8);
  const size_t next_m = ids.size() - next;
  for (size_t k = 0; k < 8; ++k) {
    group[k] = ids[i + std::min(k, m - 1)];
    ahead[k] = next_m == 0 ? group[k] : ids[next + std::min(k, next_m - 1)];
  }
  return m;
}

}  // namespace

CellMetric::CellMetric(std::span<const uint32_t> members, const PointStore& store, uint8_t metric, bool screening)
    : members_(members), store_(store), metric_(metric),
      cosine_(metric != kMetricL2 && metric != kMetricInnerProduct), screening_(cosine_ && screening) {
  // A cosine distance is a dot product and the two norms: each member's
  // norm, computed as cosine_distance computes it, is kept.
  if (cosine_) {
    norms_.resize(members_.size());
    for (size_t i = 0; i < members_.size(); ++i) {
      auto v = vector(i);
      norms_[i] = std::sqrt(dot4(v, v));
    }
  }
  if (screening_) slack_ = cosine_estimate_slack(store_.dim());
  coarse_slack_ = slack_;
  if (screening_ && HalfRows::supported()) {
    half_.emplace(members_, store_, norms_);
    coarse_slack_ = slack_ + HalfRows::rounding_slack(store_.dim());
  }
}

void CellMetric::prefetch_vectors(std::span<const uint32_t> ids) const {
  const size_t bytes = store_.dim() * sizeof(float);
  for (uint32_t id : ids) {
    const char* v = reinterpret_cast<const char*>(vector(id).data());
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(v + off);
  }
}

float CellMetric::dist(size_t a, size_t b) const {
  auto va = vector(a), vb = vector(b);
  if (cosine_) return cosine_from_parts(dot4(va, vb), norms_[a], norms_[b]);
  return metric_distance(metric_, va, vb);
}

void CellMetric::dists_from(size_t p, std::span<const uint32_t> ids, float* out) const {
  auto vp = vector(p);
  if (cosine_) {
    cosine_dists_from(p, ids, out);
    return;
  }
  // A last group of fewer than four repeats its last vector in the spare
  // lanes: each lane's sum is the one-vector sum, and the four-lane kernels
  // keep their chains side by side where one vector alone waits on each.
  for (size_t i = 0; i < ids.size(); i += 4) {
    const size_t m = std::min<size_t>(4, ids.size() - i);
    const float* b[4];
    for (size_t k = 0; k < 4; ++k) b[k] = vector(ids[i + std::min(k, m - 1)]).data();
    // The next four vectors load while these four are scored.
    const size_t next = std::min(ids.size(), i + 4);
    prefetch_vectors(ids.subspan(next, std::min<size_t>(4, ids.size() - next)));
    if (metric_ == kMetricL2) {
      float d[4];
      l2_squared_distance_x4(vp, b, d);
      for (size_t k = 0; k < m; ++k) out[i + k] = d[k];
      continue;
    }
    double d[4];
    inner_product_x4(vp, b, d);
    for (size_t k = 0; k < m; ++k) out[i + k] = -static_cast<float>(d[k]);
  }
}

void CellMetric::cosine_dists_from(size_t p, std::span<const uint32_t> ids, float* out) const {
  auto vp = vector(p);
  // Eight rows at a time while more than four are left, by the kernel that
  // fetches the next eight a line at a time between its sums: the rows lie
  // anywhere in memory, and fetching four whole rows at once before their
  // sums fills the queue of misses, which stalls the sums behind it (in a
  // scan of rows out of memory, some 40 % of the time per row). Each lane's
  // sum is the one-row sum, so a repeated row in a spare lane changes
  // nothing.
  size_t i = 0;
  while (ids.size() - i > 4) {
    uint32_t group[8], group_ahead[8];
    const size_t m = group_of_eight(ids, i, group, group_ahead);
    const float* b[8];
    const float* ahead[8];
    for (size_t k = 0; k < 8; ++k) {
      b[k] = vector(group[k]).data();
      ahead[k] = vector(group_ahead[k]).data();
    }
    double d[8];
    dot4_x8(vp, b, ahead, d);
    for (size_t k = 0; k < m; ++k) out[i + k] = cosine_from_parts(d[k], norms_[p], norms_[ids[i + k]]);
    i += m;
  }
  if (i == ids.size()) return;
  const size_t m = ids.size() - i;
  const float* b[4];
  for (size_t k = 0; k < 4; ++k) b[k] = vector(ids[i + std::min(k, m - 1)]).data();
  double d[4];
  dot4_x4(vp, b, d);
  for (size_t k = 0; k < m; ++k) out[i + k] = cosine_from_parts(d[k], norms_[p], norms_[ids[i + k]]);
}

float CellMetric::dist_to(std::span<const float> v, size_t b) const { return metric_distance(metric_, v, vector(b)); }

void CellMetric::estimates_from(size_t p, std::span<const uint32_t> ids, double* out) const {
  float dots[4];
  auto vp = vector(p);
  for (size_t i = 0; i < ids.size(); i += 4) {
    const size_t m = std::min<size_t>(4, ids.size() - i);
    single_dots_x4(vp, ids, i, dots);
    for (size_t k = 0; k < m; ++k) out[i + k] = estimate_from_dot(dots[k], norms_[p], norms_[ids[i + k]]);
  }
}

void CellMetric::single_dots_x4(std::span<const float> vp, std::span<const uint32_t> ids, size_t i,
                                float dots[4]) const {
  const size_t m = std::min<size_t>(4, ids.size() - i);
  const float* b[4];
  for (size_t k = 0; k < 4; ++k) b[k] = vector(ids[i + std::min(k, m - 1)]).data();
  // The vectors of a search's neighbours lie anywhere in memory: the next
  // four load while these four are summed.
  const size_t next = std::min(ids.size(), i + 4);
  prefetch_vectors(ids.subspan(next, std::min<size_t>(4, ids.size() - next)));
  dot_f32_x4(vp, b, dots);
}

void CellMetric::coarse_estimates_from(size_t p, std::span<const uint32_t> ids, double* out) const {
  constexpr size_t kChunk = 64;
  float dots[kChunk];
  for (size_t i = 0; i < ids.size(); i += kChunk) {
    const std::span<const uint32_t> part = ids.subspan(i, std::min(kChunk, ids.size() - i));
    coarse_dots_from(p, part, dots);
    for (size_t k = 0; k < part.size(); ++k) out[i + k] = coarse_estimate(p, part[k], dots[k]);
  }
}

void CellMetric::coarse_dots_from(size_t p, std::span<const uint32_t> ids, float* out) const {
  auto vp = vector(p);
  if (!half_) {
    for (size_t i = 0; i < ids.size(); i += 4) {
      float dots[4];
      single_dots_x4(vp, ids, i, dots);
      std::copy_n(dots, std::min<size_t>(4, ids.size() - i), out + i);
    }
    return;
  }
  // Eight rows at a time while more than four are left, the next eight
  // fetched between the sums, as for the exact distances (some 25 % less
  // time per row out of memory).
  size_t i = 0;
  while (ids.size() - i > 4) {
    uint32_t group[8], ahead[8];
    const size_t m = group_of_eight(ids, i, group, ahead);
    float dots[8];
    half_->dots_x8(vp, group, ahead, dots);
    std::copy_n(dots, m, out + i);
    i += m;
  }
  for (; i < ids.size(); i += 4) {
    const size_t m = std::min<size_t>(4, ids.size() - i);
    uint32_t group[4];
    for (size_t k = 0; k < 4; ++k) group[k] = ids[i + std::min(k, m - 1)];
    const size_t next = std::min(ids.size(), i + 4);
    half_->prefetch(ids.subspan(next, std::min<size_t>(4, ids.size() - next)));
    float dots[4];
    half_->dots_x4(vp, group, dots);
    std::copy_n(dots, m, out + i);
  }
}

}  // namespace dz::orvex
