#include "vector/orvex/dot_estimates.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>

#include "vector/orvex/distance.hpp"

// Several intrinsics start from a deliberately undefined register, which
// GCC 12 reports as uninitialized once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace dz::orvex {

namespace {

bool has_avx512f() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_OSXSAVE) == 0) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  if ((b & bit_AVX512F) == 0) return false;
  // The OS must save the opmask and all the 512-bit registers as well.
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0xE6) == 0xE6;
}

__attribute__((target("avx512f"))) inline float lane_sum(__m512 v) {
  const __m256 lo = _mm512_castps512_ps256(v);
  const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
  const __m256 h = _mm256_add_ps(lo, hi);
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// Each lane sums its products in order; a tail of fewer than sixteen
// values is loaded masked, its spare lanes adding exact zeros; the sixteen
// lanes are then added in four rounds: at most n / 16 + 5 roundings.
__attribute__((target("avx512f"))) void dot_f32_avx512_x4(std::span<const float> a, const float* const b[4],
                                                          float out[4]) {
  const size_t n = a.size();
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps(), acc2 = _mm512_setzero_ps(),
         acc3 = _mm512_setzero_ps();
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(a.data() + i);
    acc0 = _mm512_fmadd_ps(x, _mm512_loadu_ps(b0 + i), acc0);
    acc1 = _mm512_fmadd_ps(x, _mm512_loadu_ps(b1 + i), acc1);
    acc2 = _mm512_fmadd_ps(x, _mm512_loadu_ps(b2 + i), acc2);
    acc3 = _mm512_fmadd_ps(x, _mm512_loadu_ps(b3 + i), acc3);
  }
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512 x = _mm512_maskz_loadu_ps(m, a.data() + i);
    acc0 = _mm512_fmadd_ps(x, _mm512_maskz_loadu_ps(m, b0 + i), acc0);
    acc1 = _mm512_fmadd_ps(x, _mm512_maskz_loadu_ps(m, b1 + i), acc1);
    acc2 = _mm512_fmadd_ps(x, _mm512_maskz_loadu_ps(m, b2 + i), acc2);
    acc3 = _mm512_fmadd_ps(x, _mm512_maskz_loadu_ps(m, b3 + i), acc3);
  }
  out[0] = lane_sum(acc0);
  out[1] = lane_sum(acc1);
  out[2] = lane_sum(acc2);
  out[3] = lane_sum(acc3);
}

}  // namespace

void dot_estimates_x4(std::span<const float> a, const float* const b[4], float out[4]) {
  static const bool wide = has_avx512f();
  if (wide) {
    dot_f32_avx512_x4(a, b, out);
    return;
  }
  dot_f32_x4(a, b, out);
}

}  // namespace dz::orvex

#pragma GCC diagnostic pop
