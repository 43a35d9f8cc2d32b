// SQ8: every coordinate stored as one byte with a per-dimension minimum and
// scale; a code reconstructs as fmaf(code, scale, minimum).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vector/orvex/error.hpp"
#include "vector/orvex/zeroizing.hpp"

namespace dz::orvex {

class PointStore;

struct Sq8Codes {
  ZeroizedBytes codes;  // row-major, dim per point; empty for the empty form
  Zeroizing<float> mins;
  Zeroizing<float> scales;
  size_t dim = 0;

  static Sq8Codes train(const PointStore& store);
  static OrvexResult<Sq8Codes> empty(size_t dim);
  static OrvexResult<Sq8Codes> from_parts(ZeroizedBytes codes, Zeroizing<float> mins, Zeroizing<float> scales,
                                          size_t dim);

  size_t point_count() const { return dim == 0 ? 0 : codes.size() / dim; }
  std::span<const uint8_t> point(size_t i) const { return {codes.data() + i * dim, dim}; }

  // Squared L2 between the reconstructions of points a and b (the minimums
  // cancel): f64 sum from -0.0 in dimension order, rounded to f32.
  float code_distance(size_t a, size_t b) const;

  // Squared L2 between a query and point p's reconstruction (f32), by the
  // AVX2+FMA path when present, else the portable order.
  float l2_to_query(std::span<const float> query, size_t p) const;
  // The two paths, exposed for tests.
  float l2_to_query_portable(std::span<const float> query, size_t p) const;
  float l2_to_query_fma(std::span<const float> query, size_t p) const;  // needs AVX2 and FMA
  // l2_to_query for four points at once, each result bit-identical to a
  // single call: the query, minimums and scales are loaded once per step.
  void l2_to_query_x4(std::span<const float> query, const uint32_t p[4], float out[4]) const;
  // The same two for codes read from elsewhere (`dim` bytes each).
  float l2_to_query_code(std::span<const float> query, const uint8_t* code) const;
  void l2_to_query_codes_x4(std::span<const float> query, const uint8_t* const code[4], float out[4]) const;

  // Equal shape and bit-identical content (floats compared as numbers).
  bool same_as(const Sq8Codes& other) const;
};

}  // namespace dz::orvex
