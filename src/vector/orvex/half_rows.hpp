// Half-precision copies of a cell's vectors, from which construction takes
// the single-precision estimates that rule a search's neighbours out under
// cosine: those neighbours lie anywhere in memory and most are ruled out by
// their estimate alone, so reading half the bytes per neighbour halves what
// the search waits for. The rounding to half precision widens the
// estimate's proven bound (`rounding_slack`); the graph is the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vector/orvex/point.hpp"
#include "vector/orvex/zeroizing.hpp"

namespace dz::orvex {

class HalfRows {
 public:
  // Whether this processor converts half precision (F16C) and has the wide
  // sums the estimates take (AVX2 and FMA).
  static bool supported();
  // A bound, relative to |a| |v|, on how far the exact dot product of a
  // with v moves when v is rounded to half precision and summed as
  // `dots_x4` sums, beyond the error `dot_estimate_error` already bounds,
  // for rows of length n whose norm is at least 1/2.
  static double rounding_slack(size_t n);

  // The members' vectors by position; `norms` their norms (as the cell's
  // metric keeps them). A row with a norm below 1/2 or a value beyond the
  // half range gets no copy. Requires supported().
  HalfRows(std::span<const uint32_t> members, const PointStore& store, std::span<const double> norms);

  // The single-precision dot product of `a` with the rows at positions
  // ids[0..3], in any lane order, NaN for a row without a copy.
  void dots_x4(std::span<const float> a, const uint32_t ids[4], float out[4]) const;
  // `dots_x4` for eight rows (each row's sum the same), while the rows at
  // positions next[0..7] are fetched toward the cache a line at a time
  // between the sums.
  void dots_x8(std::span<const float> a, const uint32_t ids[8], const uint32_t next[8], float out[8]) const;
  // Starts loading the rows at the positions toward the cache.
  void prefetch(std::span<const uint32_t> ids) const;

 private:
  const uint16_t* row(size_t i) const { return base_ + i * stride_; }

  size_t dim_;
  size_t stride_;  // halves per row: `dim_` rounded up to whole cache lines
  Zeroizing<uint16_t> storage_;
  const uint16_t* base_ = nullptr;  // the first row, on a cache-line boundary
  std::vector<uint8_t> usable_;
};

}  // namespace dz::orvex
