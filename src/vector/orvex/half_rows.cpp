#include "vector/orvex/half_rows.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "base/large_pages.hpp"
#include "vector/orvex/distance.hpp"

namespace dz::orvex {

namespace {

constexpr size_t kLineHalves = 64 / sizeof(uint16_t);
// The largest finite half-precision value.
constexpr float kHalfMax = 65504.0f;

bool has_f16c() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
}

__attribute__((target("avx2,f16c"))) void round_row(const float* v, size_t n, uint16_t* out) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(v + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) out[i] = _cvtss_sh(v[i], _MM_FROUND_TO_NEAREST_INT);
}

// A row's dot from its lanes' sums: the three additions across the lanes,
// then the products of the elements from `i` on, one at a time.
__attribute__((target("avx2,fma,f16c"))) inline float finish_half_dot(__m256 acc, const float* a, const uint16_t* b,
                                                                       size_t i, size_t n) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  float t = _mm_cvtss_f32(s);
  for (size_t j = i; j < n; ++j) t = t + a[j] * _cvtsh_ss(b[j]);
  return t;
}

// Each product is exact inside its multiply-add; a lane's sum, the three
// additions across the lanes and the tail add at most n + 8 roundings to
// any product, as `dot_estimate_error` allows.
__attribute__((target("avx2,fma,f16c"))) void half_dots_avx2_x4(const float* a, size_t n,
                                                                 const uint16_t* const b[4], float out[4]) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
         acc3 = _mm256_setzero_ps();
  const uint16_t *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    acc0 = _mm256_fmadd_ps(x, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b0 + i))), acc0);
    acc1 = _mm256_fmadd_ps(x, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b1 + i))), acc1);
    acc2 = _mm256_fmadd_ps(x, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b2 + i))), acc2);
    acc3 = _mm256_fmadd_ps(x, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b3 + i))), acc3);
  }
  const __m256 acc[4] = {acc0, acc1, acc2, acc3};
  for (int k = 0; k < 4; ++k) out[k] = finish_half_dot(acc[k], a, b[k], i, n);
}

// half_dots_avx2_x4 for eight rows, each row summed as there. One line of
// each next row is fetched per line of the sums: requests spread over the
// sums keep the memory busy without filling the queue of misses at once,
// which stalls the sums behind it.
__attribute__((target("avx2,fma,f16c"))) void half_dots_avx2_x8(const float* a, size_t n,
                                                                 const uint16_t* const b[8],
                                                                 const uint16_t* const next[8], float out[8]) {
  __m256 acc[8];
  for (int k = 0; k < 8; ++k) acc[k] = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (i % kLineHalves == 0) {
      for (int k = 0; k < 8; ++k) _mm_prefetch(reinterpret_cast<const char*>(next[k] + i), _MM_HINT_T0);
    }
    const __m256 x = _mm256_loadu_ps(a + i);
    for (int k = 0; k < 8; ++k) {
      acc[k] = _mm256_fmadd_ps(x, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b[k] + i))), acc[k]);
    }
  }
  if (n % kLineHalves != 0) {
    for (int k = 0; k < 8; ++k) _mm_prefetch(reinterpret_cast<const char*>(next[k] + n - 1), _MM_HINT_T0);
  }
  for (int k = 0; k < 8; ++k) out[k] = finish_half_dot(acc[k], a, b[k], i, n);
}

}  // namespace

bool HalfRows::supported() {
  static const bool ok = cpu_features().avx2 && cpu_features().fma && has_f16c();
  return ok;
}

double HalfRows::rounding_slack(size_t n) {
  // Rounding v_i to half moves it by at most 2^-11 |v_i| + 2^-25 (the
  // second for values below the normal range), so the exact sum moves by
  // at most 2^-11 |a| |v| + 2^-25 sqrt(n) |a|, and the rounded row's norm
  // grows by as much, which the estimate's own error bound scales by:
  // relative to |a| |v| with |v| >= 1/2, (2^-11 + 2^-24 sqrt(n)) (1 + that
  // bound), taken 1 % wider for the rounding of this computation and of
  // the norms.
  return (0x1p-11 + 0x1p-24 * std::sqrt(static_cast<double>(n))) * (1.0 + dot_estimate_error(n)) * 1.01;
}

HalfRows::HalfRows(std::span<const uint32_t> members, const PointStore& store, std::span<const double> norms)
    : dim_(store.dim()), stride_((store.dim() + kLineHalves - 1) / kLineHalves * kLineHalves),
      usable_(members.size(), 0) {
  const size_t bytes = (members.size() * stride_ + kLineHalves) * sizeof(uint16_t);
  storage_.reserve(bytes / sizeof(uint16_t));
  advise_large_pages(storage_.data(), bytes);
  storage_.resize(bytes / sizeof(uint16_t));
  const size_t misalignment = reinterpret_cast<uintptr_t>(storage_.data()) % 64;
  uint16_t* rows = storage_.data() + (misalignment == 0 ? 0 : (64 - misalignment) / sizeof(uint16_t));
  base_ = rows;
  for (size_t i = 0; i < members.size(); ++i) {
    const std::span<const float> v = store.vector(members[i]);
    bool in_range = norms[i] >= 0.5;
    for (size_t j = 0; j < dim_ && in_range; ++j) in_range = std::fabs(v[j]) <= kHalfMax;
    if (!in_range) continue;
    round_row(v.data(), dim_, rows + i * stride_);
    usable_[i] = 1;
  }
}

void HalfRows::dots_x4(std::span<const float> a, const uint32_t ids[4], float out[4]) const {
  const uint16_t* b[4];
  for (int k = 0; k < 4; ++k) b[k] = row(ids[k]);
  half_dots_avx2_x4(a.data(), dim_, b, out);
  for (int k = 0; k < 4; ++k) {
    if (usable_[ids[k]] == 0) out[k] = NAN;
  }
}

void HalfRows::dots_x8(std::span<const float> a, const uint32_t ids[8], const uint32_t next[8], float out[8]) const {
  const uint16_t* b[8];
  const uint16_t* ahead[8];
  for (int k = 0; k < 8; ++k) {
    b[k] = row(ids[k]);
    ahead[k] = row(next[k]);
  }
  half_dots_avx2_x8(a.data(), dim_, b, ahead, out);
  for (int k = 0; k < 8; ++k) {
    if (usable_[ids[k]] == 0) out[k] = NAN;
  }
}

void HalfRows::prefetch(std::span<const uint32_t> ids) const {
  const size_t bytes = dim_ * sizeof(uint16_t);
  for (uint32_t id : ids) {
    const char* r = reinterpret_cast<const char*>(row(id));
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(r + off);
  }
}

}  // namespace dz::orvex
