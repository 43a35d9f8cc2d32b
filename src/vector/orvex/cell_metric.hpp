// Distances between the members of one cell, by position, bit for bit what
// the metric's kernels give (each member's cosine norm computed once), and
// for cosine single-precision estimates within a proven bound of them, with
// which construction rules candidates out before any exact sum is made.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vector/orvex/half_rows.hpp"
#include "vector/orvex/point.hpp"

namespace dz::orvex {

class CellMetric {
 public:
  // `screening` asks for estimates (used by cosine only).
  CellMetric(std::span<const uint32_t> members, const PointStore& store, uint8_t metric, bool screening);

  // Any metric code other than 0 and 1 scores as cosine.
  bool cosine() const { return cosine_; }
  bool inner_product() const { return metric_ == 1; }
  size_t size() const { return members_.size(); }

  // The metric's score of two members (symmetric, bit for bit).
  float dist(size_t a, size_t b) const;
  // dist(p, ids[i]) for every i, four at a time (same bits).
  void dists_from(size_t p, std::span<const uint32_t> ids, float* out) const;
  // Starts loading every line of the members' vectors toward the cache.
  void prefetch_vectors(std::span<const uint32_t> ids) const;
  // The metric's score of a vector against member b.
  float dist_to(std::span<const float> v, size_t b) const;

  // Whether estimates are made (cosine with screening asked for).
  bool screens() const { return screening_; }
  // A bound on |estimate - dist| wherever an estimate is given.
  double slack() const { return slack_; }
  // An estimate of dist(p, ids[i]) for every i, or NaN where no bound holds
  // (a zero or tiny norm, a non-finite sum). Requires screens().
  void estimates_from(size_t p, std::span<const uint32_t> ids, double* out) const;
  // Estimates as `estimates_from` gives them but taken, where the processor
  // can, from half-precision copies of the members, within `coarse_slack`
  // of the distance: half the bytes read per member, for searches whose
  // neighbours are mostly far enough to be ruled out anyway. Requires
  // screens().
  void coarse_estimates_from(size_t p, std::span<const uint32_t> ids, double* out) const;
  double coarse_slack() const { return coarse_slack_; }
  // The single-precision dot products behind `coarse_estimates_from`, and
  // the estimate of member `id` from p that one of them gives, the same
  // bits: a search kept the dots it took, so that its search made again
  // estimates from them rather than read the rows once more.
  void coarse_dots_from(size_t p, std::span<const uint32_t> ids, float* out) const;
  double coarse_estimate(size_t p, uint32_t id, float dot) const {
    return estimate_from_dot(dot, norms_[p], norms_[id]);
  }

 private:
  // Norm products below this are left to the exact distance: the estimate's
  // absolute error terms assume products of about unit size.
  static constexpr double kMinScreenedNormProduct = 0x1p-60;
  static double estimate_from_dot(float dot, double norm_a, double norm_b) {
    const double g = norm_a * norm_b;
    if (!(g >= kMinScreenedNormProduct) || !std::isfinite(dot)) return NAN;
    double h = static_cast<double>(dot) / g;
    if (h < -1.0) h = -1.0;
    if (h > 1.0) h = 1.0;
    return 1.0 - h;
  }

  std::span<const float> vector(size_t i) const { return store_.vector(members_[i]); }
  void cosine_dists_from(size_t p, std::span<const uint32_t> ids, float* out) const;
  // The single-precision dots of `vp` with the members at ids[i..i+3] (the
  // last repeated past the end), the next four fetched meanwhile.
  void single_dots_x4(std::span<const float> vp, std::span<const uint32_t> ids, size_t i, float dots[4]) const;

  std::span<const uint32_t> members_;
  const PointStore& store_;
  uint8_t metric_;
  bool cosine_;
  bool screening_;
  double slack_ = 0;
  double coarse_slack_ = 0;
  std::vector<double> norms_;  // per member, for cosine only
  std::optional<HalfRows> half_;  // when screening on a processor that converts halves
};

}  // namespace dz::orvex
