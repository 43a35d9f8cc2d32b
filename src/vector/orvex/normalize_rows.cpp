// Rows scaled to unit length. Every row's sum of squares is taken one term
// at a time in element order (its low bits reach the stored vectors and so
// every graph and distance built from them); eight rows are summed side by
// side, one per double lane, so that eight independent chains share the
// adder's latency where one row alone would wait on each addition. A row's
// result depends on that row alone, so a large array is scaled a stretch of
// rows per pool index (a first recall's index build scales every row of its
// region).
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "base/thread_pool.hpp"
#include "vector/orvex/distance.hpp"
#include "vector/orvex/parallel.hpp"
#include "vector/orvex/point.hpp"

namespace dz::orvex {

namespace {

double square_sum(const float* row, size_t dim) {
  double sum = 0.0;
  for (size_t j = 0; j < dim; ++j) sum = sum + static_cast<double>(row[j]) * static_cast<double>(row[j]);
  return sum;
}

void divide_row_portable(float* row, size_t dim, double norm) {
  for (size_t j = 0; j < dim; ++j) row[j] = static_cast<float>(static_cast<double>(row[j]) / norm);
}

// The same correctly rounded quotients four at a time, each rounded to the
// nearest float as the one-by-one cast does.
__attribute__((target("avx2"))) void divide_row_avx2(float* row, size_t dim, double norm) {
  const __m256d by = _mm256_set1_pd(norm);
  size_t j = 0;
  for (; j + 4 <= dim; j += 4) {
    _mm_storeu_ps(row + j, _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtps_pd(_mm_loadu_ps(row + j)), by)));
  }
  for (; j < dim; ++j) row[j] = static_cast<float>(static_cast<double>(row[j]) / norm);
}

void scale_row(float* row, size_t dim, double sum, bool wide) {
  if (!(sum > 0.0)) return;
  const double norm = std::sqrt(sum);
  if (wide) {
    divide_row_avx2(row, dim, norm);
  } else {
    divide_row_portable(row, dim, norm);
  }
}

// Rows [from, to) of `base`.
void normalize_stretch(float* base, size_t from, size_t to, size_t dim) {
  static const bool wide = cpu_features().avx2 && cpu_features().fma;
  size_t r = from;
  if (wide) {
    // The squares' sums of eight rows (a product of two floats is exact in
    // double, so each lane adds exactly what the one-row loop adds); the
    // kernel's other sums, of the first row against each, go unused.
    double unused[8], sums[8];
    for (; r + 8 <= to; r += 8) {
      const uint8_t* at[8];
      const uint8_t* next[8];
      for (size_t k = 0; k < 8; ++k) {
        at[k] = reinterpret_cast<const uint8_t*>(base + (r + k) * dim);
        next[k] = reinterpret_cast<const uint8_t*>(base + (r + 8 + k < to ? r + 8 + k : r + k) * dim);
      }
      sequential_sums_f64_x8(std::span<const float>(base + r * dim, dim), at, next, false, unused, sums);
      for (size_t k = 0; k < 8; ++k) scale_row(base + (r + k) * dim, dim, sums[k], true);
    }
  }
  for (; r < to; ++r) scale_row(base + r * dim, dim, square_sum(base + r * dim, dim), wide);
}

}  // namespace

void normalize_rows(std::span<float> values, size_t dim) {
  if (dim == 0) return;
  const size_t rows = values.size() / dim;
  float* const base = values.data();
  if (rows < 2 * kRowStretch) {
    normalize_stretch(base, 0, rows, dim);
    return;
  }
  run_indexed(ThreadPool::global(), (rows + kRowStretch - 1) / kRowStretch, [&](size_t k) {
    normalize_stretch(base, k * kRowStretch, std::min(rows, (k + 1) * kRowStretch), dim);
  });
}

}  // namespace dz::orvex
