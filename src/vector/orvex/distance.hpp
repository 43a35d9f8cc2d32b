// Distance kernels. Every score is a distance (smaller is nearer) and its
// accumulation order is fixed, because the low bits decide ties and candidate
// orders in construction and search. Metric codes: 0 squared L2, 1 inner
// product, 2 cosine.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace dz::orvex {

enum Metric : uint8_t { kMetricL2 = 0, kMetricInnerProduct = 1, kMetricCosine = 2 };

// Processor features, probed once (CPUID and the OS's saving of the wide
// registers) and cached.
struct CpuFeatures {
  bool sse3 = false;
  bool avx2 = false;
  bool fma = false;
};
const CpuFeatures& cpu_features();

// Squared L2 paths. Each follows its own lane order exactly; they may differ
// in the last bits from one another.
float l2_squared_portable(std::span<const float> a, std::span<const float> b);
float l2_squared_sse(std::span<const float> a, std::span<const float> b);   // needs SSE3
float l2_squared_avx2(std::span<const float> a, std::span<const float> b);  // needs AVX2 and FMA

enum class L2Path : uint8_t { Portable, Sse, Avx2 };
// The path `l2_squared_distance` takes on this processor.
L2Path l2_path();
// Chooses AVX2+FMA, else SSE3, else the portable loop. Unequal lengths are a
// programming error and stop the process.
float l2_squared_distance(std::span<const float> a, std::span<const float> b);

// Squared L2 of `a` against four vectors at once (interleaved for speed);
// each result is bit-identical to l2_squared_distance(a, b_k).
void l2_squared_distance_x4(std::span<const float> a, const float* const b[4], float out[4]);

// The sums behind an exact distance in double precision, for eight rows of
// `q`'s width at once: per row, `a` sums (q - r)^2 when `l2`, else q * r,
// and `rr` sums r * r (left alone when `l2`), each one term at a time in
// element order, every product rounded before its addition. A row summed
// alone in that order gives the very same bits. The same row may stand in
// several places. Each row is read as stored: `q.size()` little-endian
// floats from its byte address, at any alignment, so a row can be summed
// where it lies in a page or a stored value without being copied out. The
// eight rows at `next`, stored the same way, are fetched toward the cache
// meanwhile: a caller passes the ones it sums next.
void sequential_sums_f64_x8(std::span<const float> q, const uint8_t* const rows[8], const uint8_t* const next[8],
                            bool l2, double a[8], double rr[8]);
// The `a` sums of sequential_sums_f64_x8 without `l2` alone (q * r), for
// rows whose `rr` is known already: the same bits.
void sequential_dots_f64_x8(std::span<const float> q, const uint8_t* const rows[8], const uint8_t* const next[8],
                            double a[8]);

// Four-lane double-precision dot product. The AVX form (`inner_product_f64`)
// and the portable form (`dot_product_kernel`) return identical values; the
// dispatching `dot4` picks the AVX form when AVX2 is present.
double dot_product_kernel(std::span<const float> a, std::span<const float> b);
double inner_product_f64(std::span<const float> a, std::span<const float> b);  // needs AVX2
double dot4(std::span<const float> a, std::span<const float> b);
// dot4 of `a` against four vectors at once, each bit-identical to dot4(a, b_k).
void dot4_x4(std::span<const float> a, const float* const b[4], double out[4]);
// dot4 of `a` against eight vectors at once, each bit-identical to
// dot4(a, b_k), while the eight vectors at `next` (as long as `a`) are
// fetched toward the cache: a scan passes the ones it scores next, so that
// memory keeps pace with the sums.
void dot4_x8(std::span<const float> a, const float* const b[8], const float* const next[8], double out[8]);
// dot4 of each of eight vectors of length n with itself, each bit-identical to
// dot4(v_k, v_k): eight independent chains where one vector alone waits on
// each of its additions.
void dot4_self_x8(const float* const v[8], size_t n, double out[8]);

// Single-precision estimates of the dot products of `a` with four vectors,
// in any lane order, for ruling candidates out before the exact sums: each
// lies within `dot_estimate_error(n) * sum |a_i b_k,i|` of the true value
// (n the length), finite inputs assumed.
void dot_f32_x4(std::span<const float> a, const float* const b[4], float out[4]);
// The relative error bound of `dot_f32_x4` for length n: every product
// passes through at most n + 8 single-precision roundings.
double dot_estimate_error(size_t n);

// A bound on how far 1 - clamp(F / (|a| |b|), -1, 1), F from `dot_f32_x4`
// and the norms as `cosine_from_parts` takes them, lies from the cosine
// distance of two vectors of length n: the estimate's error, the exact
// sum's own, and the rounding of the distance to single precision.
double cosine_estimate_slack(size_t n);

// Sequential double-precision sum from -0.0 (the inner-product metric).
double inner_product(std::span<const float> a, std::span<const float> b);
// The same sum for four vectors at once, each bit-identical to inner_product.
void inner_product_x4(std::span<const float> a, const float* const b[4], double out[4]);

// 1 - clamp(dot / (|a| |b|), -1, 1) in double, rounded to f32; 1.0 when the
// product of the norms is 0. A NaN propagates.
float cosine_distance(std::span<const float> a, std::span<const float> b);
// The same formula from a known point norm and query norm. Inline: graph
// builds and searches call it once per candidate.
inline float cosine_from_parts(double dot, double point_norm, double query_norm) {
  double g = point_norm * query_norm;
  if (g == 0.0) return 1.0f;
  double h = dot / g;
  // Comparisons rather than std::max/min so that a NaN stays NaN.
  if (h < -1.0) h = -1.0;
  if (h > 1.0) h = 1.0;
  return static_cast<float>(1.0 - h);
}

// The metric's score of two vectors computed from scratch.
float metric_distance(uint8_t metric, std::span<const float> a, std::span<const float> b);

// A u32 whose unsigned order is the IEEE 754 totalOrder of the f32 values.
constexpr uint32_t order_key(float v) {
  uint32_t b = std::bit_cast<uint32_t>(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}
constexpr float key_to_float(uint32_t k) {
  return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k);
}
// totalOrder "a before b".
constexpr bool total_less(float a, float b) { return order_key(a) < order_key(b); }

}  // namespace dz::orvex
